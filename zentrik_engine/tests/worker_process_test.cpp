// The zentrik-worker program in a process of its own, driven over real pipes as the application
// drives it. The program is copied into a folder of its own beside the fake cuBLASLt library
// under the real library's file name, so the library search finds the fake there.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/atomic_write.h"
#include "protocol/box.h"
#include "base/clock.h"
#include "protocol/worker_line.h"
#include "test_support.h"
#include "worker_fixture.h"
#include "protocol/worker_messages.h"

namespace zentrik {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::Answer;
using ::testing::HasSubstr;
using testing::jobFor;
using testing::kWorkerWait;
using ::testing::StartsWith;
using testing::TempDir;

std::string binFile(const std::string& file) {
  return std::string(ZENTRIK_BINARY_DIR) + "/bin/" + file;
}

// One worker process with its standard input and output on pipes and its standard error in a
// file.
class WorkerProcess {
 public:
  WorkerProcess(const std::string& program, const std::vector<std::string>& args,
                const std::string& stderrPath)
      : stderrPath_(stderrPath) {
    ::signal(SIGPIPE, SIG_IGN);
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) {
      ADD_FAILURE() << "pipe: " << std::strerror(errno);
      return;
    }
    std::vector<std::string> argv{program};
    argv.insert(argv.end(), args.begin(), args.end());
    process_ = std::make_unique<testing::ChildProcess>(
        argv, testing::ChildStreams{in[0], out[1], "", stderrPath});
    ::close(in[0]);
    ::close(out[1]);
    input_ = in[1];
    output_ = out[0];
  }
  WorkerProcess(const WorkerProcess&) = delete;
  WorkerProcess& operator=(const WorkerProcess&) = delete;
  ~WorkerProcess() {
    closeInput();
    process_.reset();
    if (output_ >= 0) ::close(output_);
  }

  pid_t pid() const { return process_ ? process_->pid() : -1; }

  void sendRaw(const std::string& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t n = ::write(input_, bytes.data() + done, bytes.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        ADD_FAILURE() << "the worker does not take input: " << std::strerror(errno);
        return;
      }
      done += static_cast<size_t>(n);
    }
  }
  void send(const Json& message) { sendRaw(encodeWorkerLine(message) + "\n"); }
  void closeInput() {
    if (input_ >= 0) ::close(input_);
    input_ = -1;
  }

  // The next protocol message; none at the end of the output or when nothing came within
  // `within`. Other lines are kept in `plainLines`.
  std::optional<Json> next(std::chrono::milliseconds within = kWorkerWait) {
    const int64_t deadline = steadyNanos() + within.count() * 1000000;
    for (;;) {
      while (!lines_.empty()) {
        std::string line = std::move(lines_.front());
        lines_.erase(lines_.begin());
        if (std::optional<Json> message = decodeWorkerLine(line)) return message;
        plainLines.push_back(line);
      }
      if (ended_) return std::nullopt;
      const int64_t left = (deadline - steadyNanos()) / 1000000;
      if (left <= 0) return std::nullopt;
      pollfd p{output_, POLLIN, 0};
      const int ready = ::poll(&p, 1, static_cast<int>(left));
      if (ready < 0 && errno == EINTR) continue;
      if (ready <= 0) return std::nullopt;
      char buffer[65536];
      const ssize_t n = ::read(output_, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        ended_ = true;
        if (std::optional<std::string> rest = splitter_.finish()) lines_.push_back(*rest);
        continue;
      }
      for (std::string& line : splitter_.feed({buffer, static_cast<size_t>(n)}))
        lines_.push_back(std::move(line));
    }
  }
  // The next message, which must be of `type`.
  Json expect(const std::string& type) {
    std::optional<Json> message = next();
    if (!message) {
      ADD_FAILURE() << "no " << type << " message; standard error: " << readFile(stderrPath_);
      return Json::object();
    }
    EXPECT_EQ(message->value("type", ""), type) << message->dump();
    return *message;
  }
  Answer answer() {
    Answer a;
    while (std::optional<Json> message = next()) {
      a.messages.push_back(*message);
      if (testing::endsAttempt(*message)) return a;
    }
    ADD_FAILURE() << "the attempt did not end; standard error: " << readFile(stderrPath_);
    return a;
  }
  Answer run(const Json& message) {
    send(message);
    return answer();
  }
  // Every protocol message until the end of the output.
  std::vector<Json> drain() {
    std::vector<Json> all;
    while (std::optional<Json> message = next()) all.push_back(*message);
    EXPECT_TRUE(ended_) << "the output did not end";
    return all;
  }
  // The exit code, waiting up to `within` (a process still running then is killed and fails
  // the test); none when it did not exit normally.
  std::optional<int> exitCode(std::chrono::milliseconds within = kWorkerWait) {
    if (!process_) return std::nullopt;
    const std::optional<int> status = process_->wait(within);
    if (!status || !WIFEXITED(*status)) return std::nullopt;
    return WEXITSTATUS(*status);
  }

  std::vector<std::string> plainLines;

 private:
  std::string stderrPath_;
  std::unique_ptr<testing::ChildProcess> process_;
  int input_ = -1;
  int output_ = -1;
  LineSplitter splitter_;
  std::vector<std::string> lines_;
  bool ended_ = false;
};

// Starts worker processes of one program on one pack, with one data folder.
class WorkerProcesses : public ::testing::Test {
 protected:
  std::unique_ptr<WorkerProcess> launch(const std::string& workloads) {
    return std::make_unique<WorkerProcess>(
        program_,
        std::vector<std::string>{"worker", "--workloads", workloads, "--data", data_.path()},
        app_.file("stderr-" + std::to_string(launched_++) + ".txt"));
  }
  // A worker that has said "ready" as its first protocol line.
  std::unique_ptr<WorkerProcess> start() {
    auto worker = launch(pack_);
    worker->expect("ready");
    return worker;
  }

  // Two workers run one box attempt each against one common window, as the cards of a box do.
  void expectOneSharedWindow(const std::string& backend, const std::string& target,
                             const std::string& workload, const std::string& variant) {
    auto first = start();
    auto second = start();
    const std::vector<WorkerProcess*> both = {first.get(), second.get()};
    for (WorkerProcess* w : both) w->send(testing::boxFor(backend, target, workload, variant));
    for (WorkerProcess* w : both) w->expect("armed");
    // The lead and length of the window that the application hands out in a box stage. What
    // is checked is where the work fell, not how much of it a loaded machine managed.
    const int64_t start = nowUs() + 500000;
    const int64_t end = start + 5000000;
    for (WorkerProcess* w : both) w->send(goMessage({start, end}));
    for (WorkerProcess* w : both) {
      const Json done = w->expect("done");
      const Json& stats = done.value("stats", Json::object());
      EXPECT_EQ(stats.value("window_s", 0.0), 5.0) << done.dump();
      // Each card's first timed inference began no earlier than 2 ms before the start and
      // inside the window, so some of its work was counted there.
      EXPECT_GE(stats.value("start_lag_ms", -99.0), -2.0) << done.dump();
      EXPECT_LT(stats.value("start_lag_ms", 1e9), 5000.0) << done.dump();
      EXPECT_GT(stats.value("iters_in_window", 0.0), 0.0) << done.dump();
      EXPECT_GT(stats.value("tops", 0.0), 0.0) << done.dump();
      EXPECT_EQ(stats.value("gate_pass", Json()), true) << done.dump();
    }
    // Both counted up to the window's end.
    EXPECT_GE(nowUs(), end);
    for (WorkerProcess* w : both) {
      w->send(quitMessage());
      EXPECT_EQ(w->exitCode(), 0);
    }
  }

  TempDir app_;
  TempDir data_;
  std::string program_;
  std::string pack_;
  int launched_ = 0;
};

// The program copied beside the fake cuBLASLt library, on a pack of the fake's models.
class WorkerProgram : public WorkerProcesses {
 protected:
  void SetUp() override {
    fs::create_directory(app_.file("app"));
    program_ = app_.file("app/zentrik-worker");
    fs::copy_file(ZENTRIK_WORKER_PROGRAM, program_);
    fs::copy_file(binFile("libzentrik_fake_cublaslt.so"), app_.file("app/libzentrik_cublaslt.so"));
    fs::copy_file(binFile("libzentrik_native.so"), app_.file("app/libzentrik_native.so"));
    pack_ = packDir_.path();
    testing::writeWorkerPack(pack_, "cublaslt");
  }

  TempDir packDir_;
};

TEST_F(WorkerProgram, AnswersJobsStopsAndErrorsThenQuitsInTheMiddleOfAJob) {
  ZK_REQUIRE_PYTHON();
  auto worker = start();
  const MeasureConfig quick = testing::quickJobConfig();

  for (int n = 0; n < 2; ++n) {
    const Answer a = worker->run(jobFor("cublaslt", "cublaslt:gpu", "w.identity", quick));
    ASSERT_EQ(a.lastType(), "done") << a.last().dump();
    EXPECT_FALSE(a.all("progress").empty());
    EXPECT_EQ(a.all("partial").size(), 1u);
    const Json& stats = a.last().at("stats");
    EXPECT_EQ(stats.at("timer"), "fake");
    const std::string raw = data_.path() + "/worker/raw_" + std::to_string(worker->pid()) + "_" +
                            std::to_string(n) + ".npz";
    ASSERT_EQ(stats.value("raw_output_path", ""), raw);
    EXPECT_EQ(testing::runPython("import numpy as np\n"
                                 "with np.load(input()) as f:\n"
                                 "    print(sorted(f.files), f['y'].dtype, f['y'].tolist())\n",
                                 raw),
              "['y'] float32 [[0.5, -1.5, 2.0, 3.25]]\n");
  }

  // A stop during the timed loop.
  worker->send(jobFor("cublaslt", "cublaslt:gpu", "w.identity", testing::longJobConfig()));
  worker->expect("progress");
  worker->send(stopMessage());
  EXPECT_EQ(worker->answer().lastType(), "stopped");

  // Lines it cannot use, a job for a backend nobody knows, then a job that works, sent with a
  // carriage return before its line feed.
  worker->sendRaw(
      "hello\n\x1EZTK {oops\n\x1EZTK {\"type\":\"go\",\"start_us\":0.5,\"end_us\":1}\n");
  const Answer unknown = worker->run(jobFor("nosuch", "nosuch:cpu", "w.identity", quick));
  ASSERT_EQ(unknown.messages.size(), 1u);
  EXPECT_EQ(unknown.lastType(), "error");
  EXPECT_EQ(unknown.last().value("message", ""),
            "ArgumentError: Invalid argument(s): unknown backend 'nosuch' (choose from "
            "onnxruntime, cublaslt)");
  worker->sendRaw(encodeWorkerLine(jobFor("cublaslt", "cublaslt:cpu", "w.identity", quick)) +
                  "\r\n");
  EXPECT_EQ(worker->answer().lastType(), "done");

  // Quit while a job runs: no answer for it, and the process ends at once.
  worker->send(jobFor("cublaslt", "cublaslt:gpu", "w.identity", testing::longJobConfig()));
  worker->expect("progress");
  const int64_t quitAt = steadyNanos();
  worker->send(quitMessage());
  for (const Json& m : worker->drain()) EXPECT_EQ(m.at("type"), "progress") << m.dump();
  EXPECT_EQ(worker->exitCode(5s), 0);
  EXPECT_LT(static_cast<double>(steadyNanos() - quitAt) / 1e9, 5.0);
}

TEST_F(WorkerProgram, APackThatCannotLoadGivesOneFatalLineAndExitCode70) {
  TempDir broken;
  testing::writeBytes(broken.file("manifest.json"), "{\"suite\": \"x\", \"workloads\": 3}");
  const struct {
    const char* what;
    std::string workloads;
    std::string message;
  } cases[] = {
      {"malformed manifest", broken.path(), "ManifestError: "},
      {"no pack at all", broken.file("nowhere"), "FileSystemException: "},
  };
  for (const auto& c : cases) {
    auto worker = launch(c.workloads);
    const std::vector<Json> messages = worker->drain();
    ASSERT_EQ(messages.size(), 1u) << c.what;
    EXPECT_EQ(messages[0].at("type"), "fatal") << c.what;
    EXPECT_THAT(messages[0].value("message", ""), StartsWith(c.message)) << c.what;
    EXPECT_EQ(worker->exitCode(), kWorkerFatalExitCode) << c.what;
  }
}

TEST_F(WorkerProgram, AStartingWorkerSweepsOldExchangeFilesAndEndsWithItsInput) {
  const std::string folder = data_.file("worker");
  fs::create_directories(folder);
  const auto now = fs::file_time_type::clock::now();
  const struct {
    const char* name;
    std::chrono::seconds age;
    bool kept;
  } files[] = {
      {"ref_77_0.npz", 2h, false},
      {"raw_78_3.npz", 10min, true},
      {"notes.txt", 2h, true},
  };
  for (const auto& f : files) {
    testing::writeBytes(folder + "/" + f.name, "x");
    fs::last_write_time(folder + "/" + f.name, now - f.age);
  }
  auto worker = start();
  for (const auto& f : files) EXPECT_EQ(fs::exists(folder + "/" + f.name), f.kept) << f.name;
  worker->closeInput();
  EXPECT_TRUE(worker->drain().empty());
  EXPECT_EQ(worker->exitCode(), 0);
}

TEST_F(WorkerProgram, TwoWorkersCountOneSharedWindow) {
  expectOneSharedWindow("cublaslt", "cublaslt:gpu", "w", "w.identity");
}

TEST_F(WorkerProgram, ACommandLineItDoesNotKnowIsRefused) {
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {},
           {"serve"},
           {"worker", "--workloads", pack_},
           {"worker", "--data"},
           {"worker", "--workloads", pack_, "--data", data_.path(), "--extra", "1"}}) {
    WorkerProcess worker(program_, args, app_.file("usage.txt"));
    EXPECT_TRUE(worker.drain().empty());
    EXPECT_EQ(worker.exitCode(), 2);
    EXPECT_THAT(readFile(app_.file("usage.txt")), HasSubstr("usage: zentrik-worker worker"));
  }
}

// The program as built, beside the real ONNX Runtime library, on the build's small pack.
class WorkerOverOnnxRuntime : public WorkerProcesses {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fs::exists(binFile("libzentrik_ort.so")))
        << "the build made no " << binFile("libzentrik_ort.so");
    program_ = ZENTRIK_WORKER_PROGRAM;
    pack_ = std::string(ZENTRIK_BINARY_DIR) + "/packs/small";
    ASSERT_TRUE(fs::exists(pack_ + "/manifest.json")) << "the small pack was not generated";
  }

  static Json packJob(const std::string& workload, const MeasureConfig& cfg) {
    Json job = jobFor("onnxruntime", "onnxruntime:cpu", workload + ".onnx.fp32", cfg);
    job["workload"] = workload;
    return job;
  }
};

TEST_F(WorkerOverOnnxRuntime, MeasuresPackWorkloadsDescribesAndStops) {
  ZK_REQUIRE_PYTHON();
  auto worker = start();
  const char* workloads[] = {"mobilenet_v3", "granite_30m"};
  for (int n = 0; n < 2; ++n) {
    const Answer a = worker->run(packJob(workloads[n], testing::quickJobConfig()));
    ASSERT_EQ(a.lastType(), "done") << a.last().dump();
    const Json& stats = a.last().at("stats");
    ASSERT_FALSE(stats.contains("error")) << stats.dump();
    EXPECT_EQ(stats.at("gate_pass"), true) << workloads[n];
    EXPECT_EQ(a.all("partial").size(), 1u);
    const std::string raw = data_.path() + "/worker/raw_" + std::to_string(worker->pid()) + "_" +
                            std::to_string(n) + ".npz";
    ASSERT_EQ(stats.value("raw_output_path", ""), raw);
    // The raw outputs are the cold run's, next to the pack's reference for the same input.
    EXPECT_EQ(testing::runPython("import numpy as np\n"
                                 "raw, ref = input(), input()\n"
                                 "with np.load(raw) as r, np.load(ref) as e:\n"
                                 "    same = sorted(r.files) == sorted(e.files)\n"
                                 "    close = same and all(np.allclose(r[k], e[k], rtol=1e-3,\n"
                                 "                         atol=1e-3) for k in e.files)\n"
                                 "print(same, close)\n",
                                 raw + "\n" + pack_ + "/" + workloads[n] + "/reference.npz\n"),
              "True True\n")
        << workloads[n];
  }

  // The library's own timed loop reads the stop word.
  worker->send(packJob("granite_30m", testing::longJobConfig()));
  worker->expect("progress");
  const int64_t stopAt = steadyNanos();
  worker->send(stopMessage());
  EXPECT_EQ(worker->answer().lastType(), "stopped");
  EXPECT_LT(static_cast<double>(steadyNanos() - stopAt) / 1e9, 2.0);

  worker->send(describeMessage(std::nullopt));
  const Json described = worker->expect("backends");
  ASSERT_EQ(described.at("backends").size(), 1u) << described.dump();
  const Json& ort = described.at("backends")[0];
  EXPECT_EQ(ort.at("name"), "onnxruntime");
  EXPECT_EQ(ort.at("available"), true);
  EXPECT_EQ(ort.at("targets").at(0).at("key"), "cpu");
  EXPECT_EQ(described.at("notes"),
            Json::array({"cublaslt: Bad state: cublaslt: backend library not found"}));

  // The backend described is the one the next job uses.
  EXPECT_EQ(worker->run(packJob("granite_30m", testing::quickJobConfig())).lastType(), "done");
  worker->send(quitMessage());
  EXPECT_EQ(worker->exitCode(), 0);
}

TEST_F(WorkerOverOnnxRuntime, TwoWorkersCountOneSharedWindow) {
  expectOneSharedWindow("onnxruntime", "onnxruntime:cpu", "granite_30m", "granite_30m.onnx.fp32");
}

}  // namespace
}  // namespace zentrik
