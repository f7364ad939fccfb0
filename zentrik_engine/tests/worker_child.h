// One zentrik-worker process for the tests that need its environment set: its standard input
// and output on pipes, its standard error in a file, every wait bounded.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/atomic_write.h"
#include "base/clock.h"
#include "protocol/worker_line.h"
#include "test_support.h"
#include "worker_fixture.h"

namespace zentrik::testing {

class WorkerChild {
 public:
  WorkerChild(const std::string& program, const std::vector<std::string>& args,
              const std::string& stderrPath, std::vector<std::string> env = environmentWith({}))
      : stderrPath_(stderrPath) {
    ::signal(SIGPIPE, SIG_IGN);
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) {
      ADD_FAILURE() << "pipe: " << std::strerror(errno);
      return;
    }
    std::vector<std::string> store{program};
    store.insert(store.end(), args.begin(), args.end());
    std::vector<char*> argv, envp;
    for (std::string& a : store) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (std::string& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, stderrPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    const int rc = posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    input_ = in[1];
    output_ = out[0];
    if (rc != 0) {
      ADD_FAILURE() << "cannot start " << program << ": " << std::strerror(rc);
      pid_ = -1;
    }
  }
  WorkerChild(const WorkerChild&) = delete;
  WorkerChild& operator=(const WorkerChild&) = delete;
  ~WorkerChild() {
    closeInput();
    if (pid_ > 0 && !status_) {
      ::kill(pid_, SIGKILL);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
    if (output_ >= 0) ::close(output_);
  }

  pid_t pid() const { return pid_; }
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

  // The next protocol message; none at the end of the output or when nothing came in time.
  std::optional<Json> next(std::chrono::milliseconds within = kWorkerWait) {
    const int64_t deadline = steadyNanos() + within.count() * 1000000;
    for (;;) {
      while (!lines_.empty()) {
        std::string line = std::move(lines_.front());
        lines_.erase(lines_.begin());
        if (std::optional<Json> message = decodeWorkerLine(line)) return message;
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
  // The messages of one attempt up to its last one.
  Answer answer() {
    Answer a;
    while (std::optional<Json> message = next()) {
      a.messages.push_back(*message);
      if (endsAttempt(*message)) return a;
    }
    ADD_FAILURE() << "the attempt did not end; standard error: " << standardError();
    a.messages.push_back(Json::object());
    return a;
  }
  Answer run(const Json& message) {
    send(message);
    return answer();
  }
  // The exit code, waiting up to `within`; none when the process did not exit normally in time.
  std::optional<int> exitCode(std::chrono::milliseconds within = kWorkerWait) {
    const int64_t deadline = steadyNanos() + within.count() * 1000000;
    while (!status_) {
      int status = 0;
      const pid_t r = ::waitpid(pid_, &status, WNOHANG);
      if (r == pid_) {
        status_ = status;
        break;
      }
      if (r < 0 || steadyNanos() > deadline) return std::nullopt;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (!WIFEXITED(*status_)) return std::nullopt;
    return WEXITSTATUS(*status_);
  }

 private:
  std::string stderrPath_;
  pid_t pid_ = -1;
  int input_ = -1;
  int output_ = -1;
  LineSplitter splitter_;
  std::vector<std::string> lines_;
  bool ended_ = false;
  std::optional<int> status_;
};

}  // namespace zentrik::testing
