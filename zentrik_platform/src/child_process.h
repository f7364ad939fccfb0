// Child processes with their standard input, output and error on pipes: started with posix_spawn
// (never through a shell), watched and killed through a pidfd, and always reaped.
//
// The pipes are made with O_CLOEXEC, so a child holds only its own three ends: several children
// started at once, from any threads, never keep each other's pipes open, and a child's output
// ends when the child dies. The parent's ends are non-blocking. Writes to a child that has closed
// its input give `broken` (EPIPE) and never raise SIGPIPE in this process.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors.h"

namespace zentrik {

// A program that the operating system refuses to start (missing, not executable, out of
// resources). Text form "ProcessException: cannot start <program>: <system error>".
class ProcessStartError : public ZentrikError {
 public:
  explicit ProcessStartError(const std::string& message);
  const char* className() const noexcept override { return "ProcessException"; }
};

class ChildProcess {
 public:
  // Starts `command[0]` (a path; no search, no shell) with the other entries as its arguments and
  // this process's environment. Signals start at their default actions and unblocked in the
  // child, whatever this process has set. Throws ProcessStartError when the program cannot be
  // started and ArgumentError for an empty command.
  explicit ChildProcess(const std::vector<std::string>& command);
  // Kills the child when it has not been reaped yet, then reaps it.
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  int64_t pid() const { return pid_; }

  // The parent's ends, for poll(2): standard output and error (read ends, -1 once closed) and the
  // pidfd, which becomes readable when the child has ended.
  int outputFd() const { return output_; }
  int errorFd() const { return error_; }
  int exitFd() const { return pidfd_; }

  enum class Read { data, again, ended };
  // Appends what the child's standard output (or error) holds now to `into`: `data` when bytes
  // came, `again` when none are there yet, `ended` at the end of the stream (the end is then
  // closed on this side). A read error counts as the end.
  Read readOutput(std::string& into) { return readFrom(output_, into); }
  Read readError(std::string& into) { return readFrom(error_, into); }

  enum class Write { written, broken, timedOut };
  // Writes all of `bytes` to the child's standard input, waiting for room in the pipe at most
  // `within` in all. `broken` when the child's input is closed (EPIPE) or was closed here.
  Write writeInput(std::string_view bytes, std::chrono::milliseconds within);
  // Closes this side of the child's standard input (the child then reads its end).
  void closeInput();

  // The child's status once it has ended and been reaped: its exit code, or 128 + N for a death
  // by signal N. Reaps without waiting when the child has ended; none while it runs.
  std::optional<int> poll();
  // Waits at most `within` for the child to end; its status, or none when it still runs.
  std::optional<int> waitFor(std::chrono::milliseconds within);
  // Sends SIGKILL through the pidfd (never to a recycled pid); nothing once the child is reaped.
  void kill();

 private:
  Read readFrom(int& fd, std::string& into);

  int64_t pid_ = -1;
  int pidfd_ = -1;
  int input_ = -1;
  int output_ = -1;
  int error_ = -1;
  std::optional<int> status_;
};

}  // namespace zentrik
