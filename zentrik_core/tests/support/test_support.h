// Helpers shared by every test program: scratch folders and the Python oracle.
#pragma once

#include <string>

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
// interpreter exits with a non-zero code; its standard error is shown then.
std::string runPython(const std::string& script, const std::string& input = "");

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
