#include "test_support.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace fs = std::filesystem;

namespace zentrik::testing {

TempDir::TempDir() {
  // Under CTest the temporary folder is the test's own (cmake/zentrik-test-env).
  const fs::path root = fs::temp_directory_path() / "zentrik-tests";
  fs::create_directories(root);
  std::string tmpl = (root / "t-XXXXXX").string();
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed under " + root.string());
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  fs::remove_all(path_, ec);
}

const char* pythonPath() { return ZENTRIK_PYTHON; }

bool pythonAvailable() { return ::access(ZENTRIK_PYTHON, X_OK) == 0; }

void writeBytes(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string runPython(const std::string& script, const std::string& input) {
  TempDir dir;
  writeBytes(dir.file("oracle.py"), script);
  writeBytes(dir.file("stdin"), input);
  std::string cmd = std::string(ZENTRIK_PYTHON) + " " + dir.file("oracle.py") + " < " +
                    dir.file("stdin") + " > " + dir.file("stdout") + " 2> " + dir.file("stderr");
  int rc = std::system(cmd.c_str());
  std::ifstream out(dir.file("stdout"), std::ios::binary);
  std::stringstream ss;
  ss << out.rdbuf();
  if (rc != 0) {
    std::ifstream err(dir.file("stderr"));
    std::stringstream es;
    es << err.rdbuf();
    ADD_FAILURE() << "oracle script failed (" << rc << "):\n" << es.str();
    return "";
  }
  return ss.str();
}

}  // namespace zentrik::testing
