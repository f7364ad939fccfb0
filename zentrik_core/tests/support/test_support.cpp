/*
 * Gives tests their temporary folders, child processes and Python helpers. ChildProcess starts a
 * program and owns it until its exit status has been collected; poll, wait and kill share that
 * stored status, and the destructor kills whatever still runs. runProgram builds on it by passing
 * input and output through files in a TempDir, and runPython, npzVerdict and definedDynamicSymbols
 * build on runProgram. Failures to start, to end in time or to exit cleanly are reported as test
 * failures here, so callers need not check for them separately.
 */
#include "test_support.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <thread>

#include <gtest/gtest.h>

extern char** environ;

namespace fs = std::filesystem;

namespace zentrik::testing {

TempDir::TempDir() {
  // Under CTest the temporary folder is the test's own (cmake/zentrik-test-env).
  const fs::path root = fs::temp_directory_path() / "zentrik-tests";
  fs::create_directories(root);
  std::string tmpl = (root / "t-XXXXXX").string();
  // mkdtemp replaces the six X's in the buffer with a unique suffix and creates the folder, so the
  // path is taken only afterwards.
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed under " + root.string());
  path_ = tmpl;
}

TempDir::~TempDir() {
  // With an error code remove_all reports failures instead of throwing, which a destructor must
  // not do.
  std::error_code ec;
  fs::remove_all(path_, ec);
}

const char* pythonPath() { return ZENTRIK_PYTHON; }

bool pythonAvailable() { return ::access(ZENTRIK_PYTHON, X_OK) == 0; }

void writeBytes(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  // The stream closes on return, so the bytes are handed to the system before a caller starts a
  // program that reads them.
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

namespace {

// A file that does not exist reads as empty, so a program that never started leaves empty output.
std::string readWhole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace

ChildProcess::ChildProcess(const std::vector<std::string>& argv, const ChildStreams& streams,
                           const std::vector<std::string>& env)
    : program_(argv.empty() ? "" : argv[0]) {
  std::vector<char*> args;
  // posix_spawn wants mutable pointers but does not write through them. They point into the
  // caller's strings, which have to live until the spawn returns.
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<char*> envp;
  for (const std::string& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The actions run in the child in the order they are added, so an outFile replaces a descriptor
  // given in out. The duplicate does not inherit close-on-exec, which lets callers pass
  // descriptors opened with O_CLOEXEC.
  if (streams.in >= 0) posix_spawn_file_actions_adddup2(&actions, streams.in, STDIN_FILENO);
  if (streams.out >= 0) posix_spawn_file_actions_adddup2(&actions, streams.out, STDOUT_FILENO);
  if (!streams.outFile.empty())
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, streams.outFile.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (!streams.errFile.empty())
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, streams.errFile.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
  // The program is taken as a path; PATH is not searched. An empty env means the child inherits
  // this process's environment, not that it gets none.
  const int rc = argv.empty() ? EINVAL
                              : posix_spawn(&pid_, args[0], &actions, nullptr, args.data(),
                                            env.empty() ? environ : envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    // A negative id turns poll, wait and kill into no-ops, so a child that failed to start can
    // still be used and destroyed.
    pid_ = -1;
    ADD_FAILURE() << "cannot start " << program_ << ": " << std::strerror(rc);
  }
}

ChildProcess::~ChildProcess() { kill(); }

std::optional<int> ChildProcess::poll() {
  // Once a status is stored the child is reaped and the system may reuse its id, so waitpid must
  // not be called for it again.
  if (pid_ <= 0 || status_) return status_;
  int status = 0;
  if (::waitpid(pid_, &status, WNOHANG) == pid_) status_ = status;
  return status_;
}

std::optional<int> ChildProcess::wait(std::chrono::milliseconds within) {
  const auto deadline = std::chrono::steady_clock::now() + within;
  // Polling comes before the deadline check, so a child that has already ended gives its status
  // even with a wait of 0 ms.
  while (pid_ > 0 && !poll()) {
    if (std::chrono::steady_clock::now() >= deadline) {
      // Killing also stores the status, so a later poll() tells that the child died by SIGKILL.
      kill();
      ADD_FAILURE() << program_ << " did not end within " << within.count() << " ms; killed";
      return std::nullopt;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return status_;
}

void ChildProcess::kill() {
  // The poll reaps a child that has already ended, so the signal goes only to one not yet
  // collected.
  if (pid_ <= 0 || poll()) return;
  ::kill(pid_, SIGKILL);
  int status = 0;
  // A signal handled by this process can interrupt the wait; without the retry the child would
  // stay a zombie.
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  status_ = status;
}

int exitCodeOf(int status) {
  // Follows the shell's convention: exit 3 gives 3, and death by SIGKILL (9) gives 128 + 9 = 137.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

ProgramRun runProgram(const std::vector<std::string>& argv, const std::string& input,
                      const std::vector<std::string>& env, std::chrono::milliseconds within) {
  TempDir dir;
  // Files instead of pipes mean that neither side can block on a full buffer, however much the
  // program reads or writes.
  writeBytes(dir.file("stdin"), input);
  const int in = ::open(dir.file("stdin").c_str(), O_RDONLY | O_CLOEXEC);
  ProgramRun run;
  {
    ChildProcess child(argv, {in, -1, dir.file("stdout"), dir.file("stderr")}, env);
    // The child has its own duplicate by now, so the parent's copy can go.
    if (in >= 0) ::close(in);
    if (!child.started()) return run;
    if (const std::optional<int> status = child.wait(within)) run.exitCode = exitCodeOf(*status);
  }
  run.out = readWhole(dir.file("stdout"));
  run.err = readWhole(dir.file("stderr"));
  return run;
}

std::vector<std::string> environmentWith(
    const std::map<std::string, std::optional<std::string>>& changes) {
  std::vector<std::string> env;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string text = *entry;
    // The name ends at the first '=', so "A=b=c" is matched as "A". Each changed name is dropped
    // here and added back below only if it has a value; nullopt therefore unsets it.
    if (changes.count(text.substr(0, text.find('='))) == 0) env.push_back(text);
  }
  for (const auto& [name, value] : changes)
    if (value) env.push_back(name + "=" + *value);
  return env;
}

std::set<std::string> definedDynamicSymbols(const std::string& path) {
  const ProgramRun run =
      runProgram({"/usr/bin/nm", "-D", "--defined-only", "--format=posix", path});
  EXPECT_EQ(run.exitCode, 0) << "nm " << path << ": " << run.err;
  std::set<std::string> names;
  std::istringstream lines(run.out);
  // In nm's posix format the name comes first, so "foo T 10 20" gives "foo".
  for (std::string line; std::getline(lines, line);)
    if (!line.empty()) names.insert(line.substr(0, line.find(' ')));
  return names;
}

std::string runPython(const std::string& script, const std::string& input,
                      const std::vector<std::string>& env) {
  TempDir dir;
  writeBytes(dir.file("oracle.py"), script);
  const ProgramRun run = runProgram({ZENTRIK_PYTHON, dir.file("oracle.py")}, input, env);
  if (run.exitCode != 0) {
    // The script's own error output goes into the failure, and the empty result stands for "no
    // answer" to the caller.
    ADD_FAILURE() << "oracle script failed (" << run.exitCode << "):\n" << run.err;
    return "";
  }
  return run.out;
}

std::string npzVerdict(const std::string& raw, const std::string& reference) {
  // The paths go in as two input lines, raw first. The tolerance follows the reference: around
  // 1000 a difference of up to 0.001 + 0.001 × 1000 = 1.001 still passes. Differing array names
  // give "False False" without comparing values.
  std::string verdict = runPython(
      "import numpy as np\n"
      "raw, ref = input(), input()\n"
      "with np.load(raw) as r, np.load(ref) as e:\n"
      "    same = sorted(r.files) == sorted(e.files)\n"
      "    close = same and all(np.allclose(r[k], e[k], rtol=1e-3, atol=1e-3) for k in e.files)\n"
      "print(same, close)\n",
      raw + "\n" + reference + "\n");
  // print ends its line with a newline; removing it lets callers compare with "True True"
  // directly.
  if (!verdict.empty() && verdict.back() == '\n') verdict.pop_back();
  return verdict;
}

}  // namespace zentrik::testing
