// An Xvfb server of a test's own, on a display it picks itself (`-displayfd`), so parallel tests
// never meet on one display. Started through the bounded ChildProcess; stopping it sends SIGTERM
// and waits, so the server removes its /tmp/.X<n>-lock and its socket before the test ends.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>

#include "test_support.h"

namespace zentrik::testing {

class XvfbServer {
 public:
  // How long the server may take to say which display it took, and to end after SIGTERM.
  static constexpr std::chrono::seconds kStartWait{30};
  static constexpr std::chrono::seconds kStopWait{15};

  // Starts `/usr/bin/Xvfb` with one screen of `screen` ("<width>x<height>x<depth>"). Check
  // `running()`; when the server could not start, `error()` says why.
  explicit XvfbServer(const std::string& screen = "1920x1080x24") {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
      error_ = "cannot make a pipe for -displayfd";
      return;
    }
    // The server writes its display number to its standard output, our pipe; its messages go to
    // a log that `error()` shows when it fails to start.
    ChildStreams streams;
    streams.out = fds[1];
    streams.errFile = log_.file("xvfb.log");
    child_ = std::make_unique<ChildProcess>(
        std::vector<std::string>{"/usr/bin/Xvfb", "-displayfd", "1", "-nolisten", "tcp", "-screen",
                                 "0", screen},
        streams);
    ::close(fds[1]);
    if (child_->started()) display_ = readDisplay(fds[0]);
    ::close(fds[0]);
    if (display_.empty()) {
      error_ = "Xvfb gave no display number within " + std::to_string(kStartWait.count()) +
               " s; its log:\n" + readLog();
      child_.reset();
    }
  }

  ~XvfbServer() { stop(); }
  XvfbServer(const XvfbServer&) = delete;
  XvfbServer& operator=(const XvfbServer&) = delete;

  bool running() const { return child_ != nullptr; }
  // The display's name for DISPLAY (":<n>"); empty when the server did not start.
  const std::string& display() const { return display_; }
  const std::string& error() const { return error_; }

  // Ends the server with SIGTERM and waits for it (a server that hangs is killed after
  // kStopWait, failing the calling test). Its exit status; none when it was not running.
  std::optional<int> stop() {
    if (!child_) return std::nullopt;
    ::kill(child_->pid(), SIGTERM);
    const std::optional<int> status = child_->wait(kStopWait);
    child_.reset();
    return status;
  }

 private:
  // Reads "<n>\n" from the server's pipe, waiting at most kStartWait in all; empty when the
  // server ended or stayed silent.
  static std::string readDisplay(int fd) {
    const auto deadline = std::chrono::steady_clock::now() + kStartWait;
    std::string number;
    while (number.size() < 16) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return "";
      pollfd p{fd, POLLIN, 0};
      const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
      if (ready < 0 && errno == EINTR) continue;
      if (ready <= 0) return "";
      char c = 0;
      const ssize_t got = ::read(fd, &c, 1);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) return "";
      if (c == '\n') return number.empty() ? "" : ":" + number;
      if (c < '0' || c > '9') return "";
      number.push_back(c);
    }
    return "";
  }

  std::string readLog() const {
    std::ifstream in(log_.file("xvfb.log"));
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  TempDir log_;
  std::unique_ptr<ChildProcess> child_;
  std::string display_;
  std::string error_;
};

}  // namespace zentrik::testing
