// A worker ends with the program that started it, however that program ends. This test program
// is its own driver: started with ZENTRIK_EXECUTOR_DRIVER naming a file, it starts a worker on a
// long job through the executor, writes the worker's pid to that file and waits to be killed.
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include "base/atomic_write.h"
#include "base/clock.h"
#include "executor_fixture.h"
#include "test_support.h"

namespace zentrik {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr char kDriverVariable[] = "ZENTRIK_EXECUTOR_DRIVER";

// Runs before the tests of a driver process and never returns there.
class DriverRole : public ::testing::Environment {
 public:
  void SetUp() override {
    const char* pidFile = ::getenv(kDriverVariable);
    if (pidFile == nullptr) return;
    const std::string data = fs::path(pidFile).parent_path().string();
    ProcessExecutor ex(testing::workerCommand(testing::smallPack(), data), data);
    bool told = false;
    ex.run(
        testing::packJob("granite_30m", testing::longConfig()),
        [&](double) {
          if (!told) atomicWrite(pidFile, std::to_string(*ex.workerPid()));
          told = true;
        },
        [] { return false; });
    ::_exit(0);
  }
};

[[maybe_unused]] ::testing::Environment* const kDriverRole =
    ::testing::AddGlobalTestEnvironment(new DriverRole);

TEST(WorkerLifetime, AWorkerDiesWithTheProgramThatStartedIt) {
  if (!fs::exists(testing::binFile("libzentrik_ort.so")))
    GTEST_SKIP() << "this build has no ONNX Runtime library";
  ASSERT_TRUE(fs::exists(testing::binFile("libzentrik_native.so")));
  testing::TempDir data;
  const std::string pidFile = data.file("worker.pid");
  // Any one quick test, so that the driver's environment runs. Without the sharding variables
  // of this run (CTest or a sharded gtest run may set them), a driver whose share held no test
  // would run no environment at all.
  testing::ChildProcess driver(
      {fs::read_symlink("/proc/self/exe").string(), "--gtest_filter=DescribeExit.*"},
      {.outFile = data.file("driver.out"), .errFile = data.file("driver.err")},
      testing::environmentWith({{kDriverVariable, pidFile},
                                {"GTEST_TOTAL_SHARDS", std::nullopt},
                                {"GTEST_SHARD_INDEX", std::nullopt},
                                {"GTEST_SHARD_STATUS_FILE", std::nullopt}}));
  ASSERT_TRUE(driver.started());

  const int64_t deadline = steadyNanos() + 60'000'000'000;
  while (!fs::exists(pidFile) && steadyNanos() < deadline && !driver.poll())
    std::this_thread::sleep_for(20ms);
  ASSERT_TRUE(fs::exists(pidFile)) << "the driver did not start a worker";
  std::ifstream in(pidFile);
  int64_t worker = 0;
  in >> worker;
  ASSERT_GT(worker, 0);

  // Frozen, the worker cannot end by itself when its input closes: only a kill ends it.
  ::kill(static_cast<pid_t>(worker), SIGSTOP);
  driver.kill();
  const std::optional<int> status = driver.wait(30s);
  ASSERT_TRUE(status);
  ASSERT_EQ(testing::exitCodeOf(*status), 137);
  const bool gone = testing::endsWithin(worker, 2s);
  if (!gone) ::kill(static_cast<pid_t>(worker), SIGKILL);
  EXPECT_TRUE(gone) << "the worker outlived the program that started it";
}

}  // namespace
}  // namespace zentrik
