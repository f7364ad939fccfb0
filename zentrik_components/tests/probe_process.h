// The components probe (tests/probe) as a child process: its standard input held open by the
// test, its first output line read with a bounded wait, and every end of it bounded too.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "test_support.h"

namespace zentrik::testing {

class ProbeProcess {
 public:
  // Starts the probe with `args`; `environment` replaces the test's environment when not empty.
  explicit ProbeProcess(const std::vector<std::string>& args,
                        const std::vector<std::string>& environment = {}) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0) return;
    if (::pipe2(out, O_CLOEXEC) != 0) {
      ::close(in[0]);
      ::close(in[1]);
      return;
    }
    std::vector<std::string> argv = {ZENTRIK_COMPONENTS_PROBE};
    argv.insert(argv.end(), args.begin(), args.end());
    child_.emplace(argv, ChildStreams{in[0], out[1], "", ""}, environment);
    ::close(in[0]);
    ::close(out[1]);
    in_ = in[1];
    out_ = out[0];
  }

  ~ProbeProcess() {
    child_.reset();  // kills and reaps a probe still running
    if (in_ >= 0) ::close(in_);
    if (out_ >= 0) ::close(out_);
  }

  ProbeProcess(const ProbeProcess&) = delete;
  ProbeProcess& operator=(const ProbeProcess&) = delete;

  bool started() const { return child_ && child_->started(); }

  // The next output line without its line break; "<no line>" when none came within a minute.
  std::string readLine() {
    std::string line;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (out_ >= 0 && std::chrono::steady_clock::now() < deadline) {
      pollfd p{out_, POLLIN, 0};
      if (::poll(&p, 1, 1000) <= 0) continue;
      char c;
      const ssize_t n = ::read(out_, &c, 1);
      if (n <= 0) break;
      if (c == '\n') return line;
      line += c;
    }
    return "<no line>";
  }

  // Kills the probe with SIGKILL and reaps it; true when it ended.
  bool kill() {
    if (!started()) return false;
    child_->kill();
    return child_->poll().has_value();
  }

  // Closes the probe's standard input and waits (bounded) for it to end; its exit code, or -1.
  int finish() {
    if (in_ >= 0) ::close(std::exchange(in_, -1));
    if (!started()) return -1;
    const std::optional<int> status = child_->wait(std::chrono::seconds(60));
    return status && WIFEXITED(*status) ? WEXITSTATUS(*status) : -1;
  }

 private:
  std::optional<ChildProcess> child_;
  int in_ = -1;
  int out_ = -1;
};

}  // namespace zentrik::testing
