// The measuring worker program. The application starts it as
//
//   zentrik-worker worker --workloads <pack folder> --data <data folder>
//
// and talks to it in protocol lines: each standard-input line goes to the worker loop, and each
// line the loop emits is written to standard output with a line feed at once. The program exits
// with code 0 after "quit" or the end of its input, and with code 70 after its one "fatal" line.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <iostream>
#include <optional>
#include <string>

#include "base/build_config.h"
#include "cublaslt_backend.h"
#include "current_build_config.h"
#include "protocol/worker_line.h"
#include "suite/builtin_components.h"
#include "file_digester.h"
#include "ort_backend.h"
#include "registry.h"
#include "worker.h"

namespace {

using namespace zentrik;

constexpr int kUsageExitCode = 2;

// Standard input as lines, read with plain read(2) so that a read still waiting when the
// process ends holds no stream state.
class StdinLines {
 public:
  std::optional<std::string> next() {
    while (lines_.empty()) {
      if (ended_) return std::nullopt;
      char buffer[65536];
      const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        ended_ = true;
        if (std::optional<std::string> rest = splitter_.finish()) lines_.push_back(*rest);
        continue;
      }
      for (std::string& line : splitter_.feed({buffer, static_cast<size_t>(n)}))
        lines_.push_back(std::move(line));
    }
    std::string line = std::move(lines_.front());
    lines_.pop_front();
    return line;
  }

 private:
  LineSplitter splitter_;
  std::deque<std::string> lines_;
  bool ended_ = false;
};

// Protocol lines go to a private copy of the original standard output, and standard output
// itself is pointed at standard error: whatever a library prints can then never land inside a
// protocol line, and the application still sees it among the worker's diagnostics.
class ProtocolOutput {
 public:
  ProtocolOutput() : fd_(::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3)) {
    if (fd_ >= 0) {
      ::dup2(STDERR_FILENO, STDOUT_FILENO);
    } else {
      fd_ = STDOUT_FILENO;
    }
  }

  // Writes the line and a line feed; a reader that went away is not an error here, as the end
  // of the input follows.
  void write(const std::string& line) const {
    const std::string bytes = line + "\n";
    size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t n = ::write(fd_, bytes.data() + done, bytes.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      done += static_cast<size_t>(n);
    }
  }

 private:
  int fd_;
};

// The adapters the application registers too, on the measuring thread that calls this.
void registerWorkerBackends(const std::string& dataDir, const Suite&, const Json&) {
  BackendRegistry& registry = BackendRegistry::forThisThread();
  const BuildConfig& config = currentBuildConfig();
  const NvidiaDirLookup nvidiaDir = verifiedNvidiaDirLookup(builtinNvidiaPins());
  registerOrtBackend(registry, dataDir, nvidiaDir, config);
  registerCublasltBackend(registry, config, dataDir, nvidiaDir);
}

std::optional<WorkerConfig> parseArguments(int argc, char** argv) {
  if (argc < 2 || std::string(argv[1]) != "worker") return std::nullopt;
  WorkerConfig config;
  bool workloads = false, data = false;
  for (int i = 2; i < argc; i += 2) {
    const std::string option = argv[i];
    if (i + 1 >= argc) return std::nullopt;
    if (option == "--workloads") {
      config.workloads = argv[i + 1];
      workloads = true;
    } else if (option == "--data") {
      config.data = argv[i + 1];
      data = true;
    } else {
      return std::nullopt;
    }
  }
  if (!workloads || !data) return std::nullopt;
  config.registerBackends = registerWorkerBackends;
  return config;
}

}  // namespace

int main(int argc, char** argv) {
  std::optional<WorkerConfig> config = parseArguments(argc, argv);
  if (!config) {
    std::cerr << "usage: zentrik-worker worker --workloads <dir> --data <dir>\n";
    return kUsageExitCode;
  }
  // A reader that went away must not kill the worker in the middle of a line; its input ends
  // soon after.
  ::signal(SIGPIPE, SIG_IGN);
  const ProtocolOutput output;
  installNativeFileDigester();

  StdinLines lines;
  const WorkerEnd end = serveWorker(
      *config, [&lines] { return lines.next(); },
      [&output](const std::string& line) { output.write(line); });

  // The reader thread may still wait in read(2), and an attempt that did not notice the stop in
  // time may still be inside a backend library: end the process without running destructors
  // under them. Every protocol line is written already.
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(end == WorkerEnd::fatal ? kWorkerFatalExitCode : 0);
}
