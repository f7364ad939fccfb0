// One zentrik-worker process driven over its line protocol, for the tests of the worker program.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/atomic_write.h"
#include "base/clock.h"
#include "protocol/worker_line.h"
#include "test_support.h"
#include "worker_fixture.h"

namespace zentrik::testing {

// Its standard input and output on pipes, its standard error in a file, its environment the
// test's own unless given; every wait is bounded.
class WorkerChild {
 public:
  WorkerChild(const std::string& program, const std::vector<std::string>& args,
              const std::string& stderrPath, const std::vector<std::string>& env = {})
      : stderrPath_(stderrPath) {
    ::signal(SIGPIPE, SIG_IGN);
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) {
      ADD_FAILURE() << "pipe: " << std::strerror(errno);
      return;
    }
    std::vector<std::string> argv{program};
    argv.insert(argv.end(), args.begin(), args.end());
    process_ = std::make_unique<ChildProcess>(
        argv, ChildStreams{in[0], out[1], "", stderrPath}, env);
    ::close(in[0]);
    ::close(out[1]);
    input_ = in[1];
    output_ = out[0];
  }
  WorkerChild(const WorkerChild&) = delete;
  WorkerChild& operator=(const WorkerChild&) = delete;
  ~WorkerChild() {
    closeInput();
    process_.reset();
    if (output_ >= 0) ::close(output_);
  }

  pid_t pid() const { return process_ ? process_->pid() : -1; }
  std::string standardError() const { return readFile(stderrPath_); }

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
      ADD_FAILURE() << "no " << type << " message; standard error: " << standardError();
      return Json::object();
    }
    EXPECT_EQ(message->value("type", ""), type) << message->dump();
    return *message;
  }
  Answer answer() {
    Answer a;
    while (std::optional<Json> message = next()) {
      a.messages.push_back(*message);
      if (endsAttempt(*message)) return a;
    }
    ADD_FAILURE() << "the attempt did not end; standard error: " << standardError();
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
  std::unique_ptr<ChildProcess> process_;
  int input_ = -1;
  int output_ = -1;
  LineSplitter splitter_;
  std::vector<std::string> lines_;
  bool ended_ = false;
};

}  // namespace zentrik::testing
