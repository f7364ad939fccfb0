// Helpers shared by every test program: scratch folders and the Python oracle.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace zentrik::testing {

// A fresh folder under the test scratch area, removed with its contents on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// The interpreter that has NumPy and ONNX (Debian's /usr/bin/python3).
const char* pythonPath();

// True when the oracle interpreter exists; tests that need it skip with a clear message otherwise.
bool pythonAvailable();

// Runs `script` with the oracle interpreter, feeding `input` on standard input, and returns what it
// printed on standard output. Fails the calling test (ADD_FAILURE) and returns "" when the
// interpreter exits with a non-zero code; its standard error is shown then. `env` empty: the
// test's own environment.
std::string runPython(const std::string& script, const std::string& input = "",
                      const std::vector<std::string>& env = {});

// NumPy's verdict on two NPZ files, as "<same names> <all close>" ("True True" when `raw` holds
// the arrays of `reference`, each within 1e-3 relative and absolute).
std::string npzVerdict(const std::string& raw, const std::string& reference);

// How long a test waits for a child process to end before it kills it; well inside CTest's own
// limit, so a hung child fails its test with a clear message instead of stalling the run.
inline constexpr std::chrono::seconds kChildWait{120};

// Where a child's standard streams go: a descriptor it takes over (`in`, `out`), a file it
// writes (`outFile`, `errFile`), or, left empty, the test's own stream.
struct ChildStreams {
  int in = -1;
  int out = -1;
  std::string outFile;
  std::string errFile;
};

// A program started without a shell. Every wait is bounded, and the destructor kills and reaps
// a child still running, so no test leaves one behind or waits on one for ever.
class ChildProcess {
 public:
  // `env` empty: the test's own environment.
  explicit ChildProcess(const std::vector<std::string>& argv, const ChildStreams& streams = {},
                        const std::vector<std::string>& env = {});
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // Whether it started; when it did not, the calling test has failed already.
  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  // Its wait status once it has ended; none while it runs.
  std::optional<int> poll();
  // Its wait status, waiting up to `within`. A child still running then is killed and reaped,
  // the calling test fails, and none is returned.
  std::optional<int> wait(std::chrono::milliseconds within = kChildWait);
  // Kills it now (SIGKILL) and reaps it; nothing when it has ended already.
  void kill();

 private:
  std::string program_;
  pid_t pid_ = -1;
  std::optional<int> status_;
};

// The exit code in a wait status, or 128 + the signal that ended the process.
int exitCodeOf(int status);

struct ProgramRun {
  int exitCode = -1;  // -1 when it could not start or had to be killed
  std::string out;
  std::string err;
};

// Runs `argv` to its end with `input` on its standard input and its output and error collected,
// waiting up to `within` (see ChildProcess::wait).
ProgramRun runProgram(const std::vector<std::string>& argv, const std::string& input = "",
                      const std::vector<std::string>& env = {},
                      std::chrono::milliseconds within = kChildWait);

// The test's own environment ("NAME=value" entries) with `changes` applied, for a child that
// needs a few more or other variables than the test has: a value replaces or adds its variable,
// none removes it.
std::vector<std::string> environmentWith(
    const std::map<std::string, std::optional<std::string>>& changes);

// The dynamic symbols that the shared library at `path` defines (nm -D --defined-only); fails
// the test when nm fails.
std::set<std::string> definedDynamicSymbols(const std::string& path);

// Writes `bytes` to `path`, creating or truncating the file.
void writeBytes(const std::string& path, const std::string& bytes);

}  // namespace zentrik::testing

// Skips the current test when the Python oracle is missing.
#define ZK_REQUIRE_PYTHON()                                                               \
  do {                                                                                    \
    if (!::zentrik::testing::pythonAvailable())                                           \
      GTEST_SKIP() << "oracle interpreter " << ::zentrik::testing::pythonPath()           \
                   << " not found; install python3 with python3-numpy (scripts/bootstrap)"; \
  } while (0)
