// The tests' one child-process runner: a child that outlives its wait is killed and fails the
// test, and one that ends gives its exit code and output.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <optional>

#include <sys/wait.h>

#include "test_support.h"

namespace zentrik::testing {
namespace {

using namespace std::chrono_literals;

TEST(ChildProcess, AChildThatOutlivesItsWaitIsKilledAndFailsTheTest) {
  std::optional<ChildProcess> child;
  child.emplace(std::vector<std::string>{"/bin/sleep", "300"});
  ASSERT_TRUE(child->started());
  EXPECT_FALSE(child->poll());
  std::optional<int> status = 0;
  EXPECT_NONFATAL_FAILURE(status = child->wait(100ms), "did not end within 100 ms; killed");
  EXPECT_FALSE(status);
  ASSERT_TRUE(child->poll());
  EXPECT_EQ(exitCodeOf(*child->poll()), 128 + SIGKILL);
}

TEST(ChildProcess, ADestroyedChildIsKilledAndReaped) {
  pid_t pid = -1;
  {
    ChildProcess child({"/bin/sleep", "300"});
    pid = child.pid();
    ASSERT_GT(pid, 0);
  }
  // Reaped: the process id names no child of this process any more.
  EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), -1);
}

TEST(RunProgram, GivesTheExitCodeOutputAndErrorAndFeedsTheInput) {
  const ProgramRun run =
      runProgram({"/bin/sh", "-c", "cat; echo oops >&2; exit 3"}, "fed in\n");
  EXPECT_EQ(run.exitCode, 3);
  EXPECT_EQ(run.out, "fed in\n");
  EXPECT_EQ(run.err, "oops\n");
  ProgramRun missing;
  EXPECT_NONFATAL_FAILURE(missing = runProgram({"/nonexistent/program"}), "cannot start");
  EXPECT_EQ(missing.exitCode, -1);
}

}  // namespace
}  // namespace zentrik::testing
