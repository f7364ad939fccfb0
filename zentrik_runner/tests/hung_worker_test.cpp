// The process executor with a worker that hangs at its start: it never sends "ready", ignores
// SIGTERM, "quit" and the end of its input. A stop asked for meanwhile ends the attempt at the
// kill time, and the program going away ends it within the exit wait; neither waits for the start
// limit, and no process is left.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "executor_fixture.h"
#include "hung_worker.h"

namespace zentrik {
namespace {

using namespace std::chrono_literals;

class HungWorker : public ::testing::Test {
 protected:
  void SetUp() override {
    ZK_REQUIRE_PYTHON();
    program_ = testing::writeHungWorker(dir_.path());
  }

  // The worker's pid once it runs, found by its program's path (every 50 ms asked at most).
  std::optional<pid_t> workerRunning() const {
    const std::vector<pid_t> found = testing::processesWithArgument(program_);
    if (found.empty()) return std::nullopt;
    return found.front();
  }

  testing::TempDir dir_;
  testing::TempDir data_;
  std::string program_;
};

double secondsSince(int64_t startNs) {
  return static_cast<double>(steadyNanos() - startNs) / 1e9;
}

TEST_F(HungWorker, AStopOrTheProgramGoingAwayEndsItsStartInTheirBound) {
  struct Case {
    const char* name;
    bool stop;     // the stop query says yes once the worker runs
    bool closing;  // the closing query says yes 0.3 s after that
    std::chrono::milliseconds stopKill;
    std::chrono::milliseconds exitWait;
    double within;  // seconds from the start of the attempt
  };
  // The start limit stays the product's minute; each bound lies far below it and below the
  // other wait that would end the attempt were the case's own not to.
  const Case cases[] = {
      {"a stop: killed at the kill time", true, false, 1500ms, 20000ms, 12},
      {"closing: let go of within the exit wait", false, true, 30000ms, 1000ms, 12},
      {"closing while stopping: within the exit wait", true, true, 30000ms, 1000ms, 12},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ProcessExecutorTimes times;
    times.stopKill = c.stopKill;
    times.exitWait = c.exitWait;
    std::optional<int64_t> seenAtNs;
    std::optional<pid_t> pid;
    std::optional<pid_t> watchdog;
    const auto seen = [&] {
      if (!seenAtNs && (pid = workerRunning())) seenAtNs = steadyNanos();
      if (pid && !watchdog) watchdog = testing::watchdogOf(*pid);
      return seenAtNs.has_value();
    };
    ProcessExecutor executor(
        {program_, "worker", "--workloads", dir_.path(), "--data", data_.path()}, data_.path(),
        times, [&] { return c.closing && seen() && secondsSince(*seenAtNs) >= 0.3; });
    const int64_t began = steadyNanos();
    const AttemptResult result =
        executor.run(testing::packJob("granite_30m", testing::quickConfig()), {},
                     [&] { return seen() && c.stop; });
    const double took = secondsSince(began);
    EXPECT_TRUE(std::holds_alternative<AttemptStopped>(result)) << "result kind " << result.index();
    EXPECT_LT(took, c.within);
    EXPECT_EQ(executor.workerPid(), std::nullopt);
    ASSERT_TRUE(pid) << "the worker was never seen";
    EXPECT_FALSE(testing::running(*pid)) << "the worker is left";
    // The watchdog that tied the worker to this process ends with it.
    if (watchdog) {
      EXPECT_TRUE(testing::endsWithin(*watchdog, 10s)) << "its watchdog is left";
    }
    executor.close();
  }
}

}  // namespace
}  // namespace zentrik
