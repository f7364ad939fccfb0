/*
 * Starts a program on three pipes, moves bytes through the parent's non-blocking ends, and
 * collects its exit status exactly once. The constructor either leaves a running child with all
 * descriptors set or cleans up after itself and throws. Reads and writes retry interrupted calls
 * and mark a closed descriptor with -1, while poll stores the status that waitFor, kill and the
 * destructor consult. Once that status is set, the pid is no longer waited for or signalled,
 * because the system may give it to another process.
 */
#include "child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/clock.h"

extern char** environ;

namespace zentrik {

ProcessStartError::ProcessStartError(const std::string& message)
    : ZentrikError("ProcessException: " + message) {}

namespace {

// Resetting to -1 makes a repeated close harmless; without it a second call could close an
// unrelated descriptor that had received the same number.
void closeFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// F_SETFL replaces the whole set of status flags, so the present ones are read first and kept.
void setNonBlocking(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

// Exit code 3 stays 3, while death by SIGKILL (9) gives 128 + 9 = 137. A wait status that is
// neither gives -1.
int statusOf(int waitStatus) {
  if (WIFEXITED(waitStatus)) return WEXITSTATUS(waitStatus);
  if (WIFSIGNALED(waitStatus)) return 128 + WTERMSIG(waitStatus);
  return -1;
}

// One write(2) with SIGPIPE blocked on this thread: a closed pipe gives EPIPE, and the signal
// that the kernel raised for it is taken back unless it was already pending before.
ssize_t writeWithoutSigpipe(int fd, const char* data, size_t size) {
  sigset_t pipeOnly, previous;
  sigemptyset(&pipeOnly);
  sigaddset(&pipeOnly, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipeOnly, &previous);
  sigset_t pendingBefore;
  sigpending(&pendingBefore);
  // A SIGPIPE already pending belongs to someone else and must stay pending, so the one below is
  // taken only when this is false.
  const bool wasPending = sigismember(&pendingBefore, SIGPIPE) == 1;
  ssize_t n;
  do {
    n = ::write(fd, data, size);
  } while (n < 0 && errno == EINTR);
  // Saved because the signal calls below may change errno, which writeInput reads to tell a full
  // pipe from a broken one.
  const int writeErrno = errno;
  if (n < 0 && writeErrno == EPIPE && !wasPending) {
    const timespec zero{0, 0};
    // The zero time-out takes the pending signal without waiting. This has to happen before the
    // old mask returns, or the signal would be delivered at that moment.
    while (sigtimedwait(&pipeOnly, nullptr, &zero) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  errno = writeErrno;
  return n;
}

}  // namespace

// A constructor that throws gets no destructor call, so each failure path closes the descriptors
// opened so far, and after a successful start also kills and reaps the child.
ChildProcess::ChildProcess(const std::vector<std::string>& command) {
  if (command.empty()) throw ArgumentError("command", "must name a program", "[]");
  int in[2], out[2], err[2];
  if (::pipe2(in, O_CLOEXEC) != 0) throw ProcessStartError("pipe: " + std::string(std::strerror(errno)));
  if (::pipe2(out, O_CLOEXEC) != 0) {
    const int e = errno;
    ::close(in[0]), ::close(in[1]);
    throw ProcessStartError("pipe: " + std::string(std::strerror(e)));
  }
  if (::pipe2(err, O_CLOEXEC) != 0) {
    const int e = errno;
    ::close(in[0]), ::close(in[1]), ::close(out[0]), ::close(out[1]);
    throw ProcessStartError("pipe: " + std::string(std::strerror(e)));
  }

  // posix_spawn takes mutable char pointers, so argv points into this copy. The strings must stay
  // unchanged until the spawn call returns.
  std::vector<std::string> store = command;
  std::vector<char*> argv;
  for (std::string& a : store) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The duplicates at 0, 1 and 2 do not inherit close-on-exec, so they survive into the program
  // while the original pipe descriptors close.
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setsigdefault(&attributes, &all);
  // The mask and default-action sets take effect only with these flags.
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  pid_t pid = -1;
  const int rc =
      ::posix_spawn(&pid, store[0].c_str(), &actions, &attributes, argv.data(), environ);
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]), ::close(out[1]), ::close(err[1]);
  // The child's ends are closed in this process by now, whether or not the start worked. A write
  // end of the output kept open here would stop the reader from ever seeing its end.
  input_ = in[1];
  output_ = out[0];
  error_ = err[0];
  // posix_spawn returns the error number itself, so the message uses rc and not errno.
  if (rc != 0) {
    closeFd(input_), closeFd(output_), closeFd(error_);
    throw ProcessStartError("cannot start " + command[0] + ": " + std::strerror(rc));
  }
  pid_ = pid;
  // The pid cannot be reused before this process reaps it, so the pidfd names this child.
  pidfd_ = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (pidfd_ < 0) {
    const int e = errno;
    ::kill(pid, SIGKILL);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    status_ = statusOf(status);
    closeFd(input_), closeFd(output_), closeFd(error_);
    throw ProcessStartError("pidfd_open: " + std::string(std::strerror(e)));
  }
  ::fcntl(pidfd_, F_SETFD, FD_CLOEXEC);
  // Only the parent's ends change: the two ends of a pipe have separate status flags, so the child
  // still sees blocking streams.
  setNonBlocking(input_);
  setNonBlocking(output_);
  setNonBlocking(error_);
}

// Input closes first, then a child without a recorded status is killed and waited for, which keeps
// it from staying a zombie. After poll has recorded a status the wait is skipped, since the pid
// may have been reused.
ChildProcess::~ChildProcess() {
  closeFd(input_);
  if (pid_ > 0 && !status_) {
    kill();
    int status = 0;
    pid_t reaped;
    do {
      reaped = ::waitpid(static_cast<pid_t>(pid_), &status, 0);
    } while (reaped < 0 && errno == EINTR);
  }
  closeFd(output_);
  closeFd(error_);
  closeFd(pidfd_);
}

// Returns after one successful read of at most 65536 bytes, so a caller empties the pipe by
// calling until `again` or `ended`. Because fd refers to the member, closing it makes later calls
// report `ended` at once.
ChildProcess::Read ChildProcess::readFrom(int& fd, std::string& into) {
  if (fd < 0) return Read::ended;
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n > 0) {
      into.append(buffer, static_cast<size_t>(n));
      return Read::data;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return Read::again;
    closeFd(fd);
    return Read::ended;
  }
}

ChildProcess::Write ChildProcess::writeInput(std::string_view bytes,
                                             std::chrono::milliseconds within) {
  // One deadline covers all rounds, so a child that reads slowly cannot stretch the wait by taking
  // a little at a time.
  const int64_t deadline = steadyNanos() + within.count() * 1000000;
  size_t done = 0;
  while (done < bytes.size()) {
    if (input_ < 0) return Write::broken;
    const ssize_t n = writeWithoutSigpipe(input_, bytes.data() + done, bytes.size() - done);
    if (n > 0) {
      done += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return Write::broken;
    // Whole milliseconds, rounded down: with 900000 ns left this is 0 and counts as timed out.
    const int64_t left = (deadline - steadyNanos()) / 1000000;
    if (left <= 0) return Write::timedOut;
    pollfd room{input_, POLLOUT, 0};
    // poll also wakes when the child closes its input; the next write then fails with EPIPE and
    // gives `broken`. An interrupted poll just goes round again with the time that is left.
    if (::poll(&room, 1, static_cast<int>(left)) < 0 && errno != EINTR) return Write::broken;
  }
  return Write::written;
}

void ChildProcess::closeInput() { closeFd(input_); }

// The first status found is kept and returned from then on, because a second waitpid for a reaped
// child would fail. A waitpid result of 0 means it still runs and leaves the status empty.
std::optional<int> ChildProcess::poll() {
  if (status_ || pid_ <= 0) return status_;
  int status = 0;
  pid_t reaped;
  do {
    reaped = ::waitpid(static_cast<pid_t>(pid_), &status, WNOHANG);
  } while (reaped < 0 && errno == EINTR);
  if (reaped == pid_) {
    status_ = statusOf(status);
  } else if (reaped < 0) {
    // Reaped elsewhere (SIGCHLD ignored by the application): ended, with no status to give.
    status_ = -1;
  }
  return status_;
}

std::optional<int> ChildProcess::waitFor(std::chrono::milliseconds within) {
  const int64_t deadline = steadyNanos() + within.count() * 1000000;
  for (;;) {
    // Asked before the time is checked, so even a wait of zero reports a child that has already
    // ended. The result of the system poll below is not needed, as each round asks again.
    if (std::optional<int> status = poll()) return status;
    const int64_t left = (deadline - steadyNanos()) / 1000000;
    if (left <= 0) return std::nullopt;
    pollfd ended{pidfd_, POLLIN, 0};
    ::poll(&ended, 1, static_cast<int>(left));
  }
}

// Only sends the signal; the child is reaped by a later poll, waitFor or the destructor.
void ChildProcess::kill() {
  if (status_ || pidfd_ < 0) return;
  ::syscall(SYS_pidfd_send_signal, pidfd_, SIGKILL, nullptr, 0);
}

}  // namespace zentrik
