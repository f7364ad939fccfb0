// Tying a child to its caller's lifetime, with real processes: a caller process starts a child,
// ties it, and the test then ends the caller with SIGKILL and watches the child go.
#include <dirent.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "helper_library.h"
#include "zkn_api.h"

namespace zentrik {
namespace {

using testing::HelperLibrary;

int pidfdOf(pid_t pid) {
  return static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
}

// True when the process behind `pidfd` ends within `ms` milliseconds (a zombie has ended).
bool endsWithin(int pidfd, int ms) {
  pollfd watched{pidfd, POLLIN, 0};
  return poll(&watched, 1, ms) == 1;
}

// The watchdog process that holds a pidfd of `child`, found through /proc.
std::optional<pid_t> watchdogOf(pid_t child) {
  std::optional<pid_t> found;
  DIR* proc = opendir("/proc");
  while (dirent* entry = readdir(proc)) {
    const pid_t pid = std::atoi(entry->d_name);
    if (pid <= 0) continue;
    std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
    std::string name;
    if (!std::getline(comm, name) || name != "zkn-watchdog") continue;
    const std::string fds = "/proc/" + std::to_string(pid) + "/fdinfo";
    DIR* dir = opendir(fds.c_str());
    if (!dir) continue;
    while (dirent* fd = readdir(dir)) {
      std::ifstream info(fds + "/" + fd->d_name);
      std::string line;
      while (std::getline(info, line))
        if (line == "Pid:\t" + std::to_string(child)) found = pid;
    }
    closedir(dir);
  }
  closedir(proc);
  return found;
}

struct CallerReport {
  int32_t result;
  pid_t child;
  int32_t pipe_reached_eof;  // a pipe closed by the caller after tying still reads as closed
};

// A caller process: forks a sleeping child, ties it from the main thread or from a thread that
// ends right after, reports, then waits to be killed.
struct Caller {
  pid_t pid = -1;
  CallerReport report{};

  Caller(decltype(zkn_kill_with_parent)* tie, bool fromThread) {
    int channel[2];
    EXPECT_EQ(pipe(channel), 0);
    pid = fork();
    if (pid == 0) {
      close(channel[0]);
      const pid_t child = fork();
      if (child == 0)
        for (;;) pause();
      int probe[2];
      if (pipe(probe) != 0) _exit(3);
      CallerReport out{-2, child, 0};
      if (fromThread) {
        std::thread([&] { out.result = tie(child); }).join();
      } else {
        out.result = tie(child);
      }
      close(probe[1]);
      pollfd readable{probe[0], POLLIN, 0};
      char byte;
      out.pipe_reached_eof = poll(&readable, 1, 1000) == 1 && read(probe[0], &byte, 1) == 0;
      if (write(channel[1], &out, sizeof out) != sizeof out) _exit(4);
      for (;;) pause();
    }
    close(channel[1]);
    EXPECT_EQ(read(channel[0], &report, sizeof report), static_cast<ssize_t>(sizeof report));
    close(channel[0]);
  }

  void killHard() {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }
};

class KillWithParent : public ::testing::TestWithParam<bool> {
 protected:
  HelperLibrary lib{ZENTRIK_NATIVE_LIBRARY};
  decltype(zkn_kill_with_parent)* tie =
      lib.symbol<decltype(zkn_kill_with_parent)>("zkn_kill_with_parent");
};

TEST_P(KillWithParent, KillingTheCallerEndsTheTiedChildWithinASecond) {
  Caller caller(tie, GetParam());
  ASSERT_EQ(caller.report.result, 0);
  EXPECT_TRUE(caller.report.pipe_reached_eof) << "the watchdog holds the caller's descriptors";
  const int child = pidfdOf(caller.report.child);
  ASSERT_GE(child, 0);
  const auto watchdog = watchdogOf(caller.report.child);
  ASSERT_TRUE(watchdog.has_value());
  const int watchdogFd = pidfdOf(*watchdog);

  // The tying thread has ended (or the call has returned) and the caller lives: the child stays.
  EXPECT_FALSE(endsWithin(child, 200));

  caller.killHard();
  EXPECT_TRUE(endsWithin(child, 1000)) << "the child outlived its caller";
  EXPECT_TRUE(endsWithin(watchdogFd, 1000)) << "the watchdog stayed after its work was done";
  syscall(SYS_pidfd_send_signal, child, SIGKILL, nullptr, 0);
  close(child);
  close(watchdogFd);
}

TEST_P(KillWithParent, WatchdogLeavesWhenTheChildEndsFirst) {
  Caller caller(tie, GetParam());
  ASSERT_EQ(caller.report.result, 0);
  const auto watchdog = watchdogOf(caller.report.child);
  ASSERT_TRUE(watchdog.has_value());
  const int watchdogFd = pidfdOf(*watchdog);
  const int callerFd = pidfdOf(caller.pid);

  kill(caller.report.child, SIGTERM);
  EXPECT_TRUE(endsWithin(watchdogFd, 1000));
  EXPECT_FALSE(endsWithin(callerFd, 0)) << "the caller must not be touched";
  caller.killHard();
  close(watchdogFd);
  close(callerFd);
}

INSTANTIATE_TEST_SUITE_P(TiedFrom, KillWithParent, ::testing::Values(false, true),
                         [](const auto& info) {
                           return info.param ? "AThreadThatEnds" : "TheMainThread";
                         });

TEST(KillWithParentFailures, APidThatNamesNoProcessGivesMinusOne) {
  HelperLibrary lib(ZENTRIK_NATIVE_LIBRARY);
  auto tie = lib.symbol<decltype(zkn_kill_with_parent)>("zkn_kill_with_parent");
  const pid_t gone = fork();
  if (gone == 0) _exit(0);
  waitpid(gone, nullptr, 0);

  // A thread of this process has an id, but it names no process.
  std::atomic<pid_t> threadId{0};
  std::atomic<bool> release{false};
  std::thread thread([&] {
    threadId = static_cast<pid_t>(syscall(SYS_gettid));
    while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  });
  while (threadId == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));

  for (int32_t pid : {int32_t{gone}, int32_t{threadId.load()}, 0, -1, INT32_MIN})
    EXPECT_EQ(tie(pid), -1) << "pid " << pid;
  release = true;
  thread.join();
}

}  // namespace
}  // namespace zentrik
