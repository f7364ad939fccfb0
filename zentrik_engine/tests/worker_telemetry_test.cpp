// ONNX Runtime's telemetry stays off in a real worker: a job over the runtime, with HOME and
// TMPDIR pointed at empty folders and no telemetry switch in the environment, leaves nothing in
// either folder and opens no socket, also after the runtime's start-up delay (about nine seconds
// after its environment is made, when it would start its look-ups).
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "protocol/worker_messages.h"
#include "test_support.h"
#include "worker_child.h"
#include "worker_fixture.h"

namespace zentrik {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::WorkerChild;

// The sockets among the open files of process `pid`.
std::vector<std::string> openSockets(pid_t pid) {
  std::vector<std::string> sockets;
  const std::string folder = "/proc/" + std::to_string(pid) + "/fd";
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code linkEc;
    const std::string target = fs::read_symlink(it->path(), linkEc).string();
    if (target.starts_with("socket:")) sockets.push_back(target);
  }
  return sockets;
}

std::vector<std::string> contents(const std::string& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::recursive_directory_iterator(folder))
    names.push_back(entry.path().string());
  return names;
}

TEST(WorkerTelemetry, AJobOverTheRuntimeWritesNothingInHomeOrTmpAndOpensNoSocket) {
  if (!fs::exists(std::string(ZENTRIK_BINARY_DIR) + "/bin/libzentrik_ort.so"))
    GTEST_SKIP() << "this build has no ONNX Runtime library";
  const std::string pack = std::string(ZENTRIK_BINARY_DIR) + "/packs/small";
  ASSERT_TRUE(fs::exists(pack + "/manifest.json")) << "the small pack was not generated";
  TempDir home, tmp, data, logs;
  WorkerChild worker(ZENTRIK_WORKER_PROGRAM, {"worker", "--workloads", pack, "--data", data.path()},
                     logs.file("stderr.txt"),
                     testing::environmentWith({{"HOME", home.path()},
                                               {"TMPDIR", tmp.path()},
                                               {"ORT_DISABLE_TELEMETRY", std::nullopt}}));
  worker.expect("ready");
  MeasureConfig cfg = testing::longJobConfig();
  cfg.minSeconds = 60.0;
  Json job = testing::jobFor("onnxruntime", "onnxruntime:cpu", "granite_30m.onnx.fp32", cfg);
  job["workload"] = "granite_30m";
  worker.send(job);
  worker.expect("progress");
  // Watches the open files every few milliseconds while the job runs, past the delay.
  std::vector<std::string> seen;
  for (const int64_t end = steadyNanos() + 12'000'000'000; steadyNanos() < end;) {
    for (const std::string& s : openSockets(worker.pid())) seen.push_back(s);
    const std::optional<Json> message = worker.next(std::chrono::milliseconds(5));
    ASSERT_FALSE(message && testing::endsAttempt(*message)) << message->dump();
  }
  EXPECT_TRUE(seen.empty()) << seen.front();
  worker.send(stopMessage());
  EXPECT_EQ(worker.answer().lastType(), "stopped");
  worker.send(quitMessage());
  EXPECT_EQ(worker.exitCode(), 0);
  EXPECT_TRUE(contents(home.path()).empty()) << contents(home.path()).front();
  EXPECT_TRUE(contents(tmp.path()).empty()) << contents(tmp.path()).front();
}

}  // namespace
}  // namespace zentrik
