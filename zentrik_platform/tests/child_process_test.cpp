// Child processes over real pipes, with the Python interpreter as the child.
#include <signal.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <memory>
#include <string>

#include "base/clock.h"
#include "child_process.h"
#include "test_support.h"

namespace zentrik {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

// Every wait of these tests ends after this long, so a hang fails the test instead of CI.
constexpr auto kWait = 30s;

ChildProcess python(const std::string& script) {
  return ChildProcess({testing::pythonPath(), "-c", script});
}

// Reads both outputs until both end (bounded).
void drain(ChildProcess& child, std::string& out, std::string& err) {
  const int64_t deadline = steadyNanos() + 30'000'000'000;
  bool outEnded = false, errEnded = false;
  while ((!outEnded || !errEnded) && steadyNanos() < deadline) {
    if (!outEnded) outEnded = child.readOutput(out) == ChildProcess::Read::ended;
    if (!errEnded) errEnded = child.readError(err) == ChildProcess::Read::ended;
    usleep(2000);
  }
  ASSERT_TRUE(outEnded && errEnded) << "the outputs did not end";
}

TEST(ChildProcess, PipesAllThreeStreamsAndGivesTheExitCode) {
  ZK_REQUIRE_PYTHON();
  ChildProcess child = python(
      "import sys\n"
      "line = sys.stdin.readline()\n"
      "sys.stdout.write('got ' + line)\n"
      "sys.stderr.write('note\\n')\n"
      "sys.exit(3)\n");
  EXPECT_GT(child.pid(), 0);
  EXPECT_EQ(child.writeInput("hello\n", kWait), ChildProcess::Write::written);
  std::string out, err;
  drain(child, out, err);
  EXPECT_EQ(out, "got hello\n");
  EXPECT_EQ(err, "note\n");
  EXPECT_EQ(child.waitFor(kWait), 3);
  EXPECT_EQ(child.poll(), 3);
}

TEST(ChildProcess, ADeathBySignalReadsAs128PlusTheSignal) {
  ZK_REQUIRE_PYTHON();
  ChildProcess selfKilled = python("import os, signal\nos.kill(os.getpid(), signal.SIGSEGV)\n");
  EXPECT_EQ(selfKilled.waitFor(kWait), 128 + SIGSEGV);

  ChildProcess sleeper = python("import time\ntime.sleep(60)\n");
  EXPECT_EQ(sleeper.waitFor(50ms), std::nullopt);
  sleeper.kill();
  EXPECT_EQ(sleeper.waitFor(kWait), 137);
}

TEST(ChildProcess, AClosedInputIsABrokenPipeAndNoSigpipe) {
  ZK_REQUIRE_PYTHON();
  // SIGPIPE at its default action would end this test program.
  struct sigaction previous {};
  struct sigaction plain {};
  plain.sa_handler = SIG_DFL;
  sigaction(SIGPIPE, &plain, &previous);
  ChildProcess child = python("import os\nos.close(0)\nprint('closed', flush=True)\n");
  ASSERT_EQ(child.waitFor(kWait), 0);
  EXPECT_EQ(child.writeInput("anything\n", kWait), ChildProcess::Write::broken);
  sigset_t pending;
  sigpending(&pending);
  EXPECT_EQ(sigismember(&pending, SIGPIPE), 0) << "a SIGPIPE was left pending";
  child.closeInput();
  EXPECT_EQ(child.writeInput("more\n", kWait), ChildProcess::Write::broken);
  sigaction(SIGPIPE, &previous, nullptr);
}

TEST(ChildProcess, NoChildHoldsAnotherChildsPipes) {
  ZK_REQUIRE_PYTHON();
  // The first child reads its input to the end; the second, started later, would keep that
  // input open if it had inherited this side's end.
  ChildProcess first = python("import sys\nsys.stdin.read()\n");
  ChildProcess second = python("import time\ntime.sleep(60)\n");
  first.closeInput();
  EXPECT_EQ(first.waitFor(kWait), 0);
  second.kill();
  EXPECT_EQ(second.waitFor(kWait), 137);
}

TEST(ChildProcess, TheDestructorKillsAndReapsARunningChild) {
  ZK_REQUIRE_PYTHON();
  auto child = std::make_unique<ChildProcess>(
      std::vector<std::string>{testing::pythonPath(), "-c", "import time\ntime.sleep(60)\n"});
  const pid_t pid = static_cast<pid_t>(child->pid());
  child.reset();
  // Reaped: the pid is no longer ours, not even as a zombie.
  EXPECT_EQ(::kill(pid, 0), -1);
  EXPECT_EQ(errno, ESRCH);
}

TEST(ChildProcess, AProgramThatCannotStartIsATypedError) {
  testing::TempDir dir;
  testing::writeBytes(dir.file("not-executable"), "#!/bin/sh\n");
  for (const std::string& program : {dir.file("missing"), dir.file("not-executable")}) {
    try {
      ChildProcess child({program, "--flag"});
      ADD_FAILURE() << program << " started";
    } catch (const ProcessStartError& e) {
      EXPECT_THAT(e.what(), HasSubstr("ProcessException: cannot start " + program + ": "));
      EXPECT_STREQ(e.className(), "ProcessException");
    }
  }
}

}  // namespace
}  // namespace zentrik
