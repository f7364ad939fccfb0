// Runs the probe program from a folder that a test has laid out, and reads its findings.
#pragma once

#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "base/atomic_write.h"
#include "test_support.h"

namespace zentrik::testing {

// The findings of one probe run: its "key: value" lines in order.
struct ProbeFindings {
  std::vector<std::pair<std::string, std::string>> lines;

  std::string get(const std::string& key) const {
    for (const auto& [k, v] : lines)
      if (k == key) return v;
    return "<no " + key + ">";
  }
  std::vector<std::string> all(const std::string& key) const {
    std::vector<std::string> values;
    for (const auto& [k, v] : lines)
      if (k == key) values.push_back(v);
    return values;
  }
};

// A scratch layout: <dir>/app holds a copy of the probe program, <dir>/sys is the folder put on
// LD_LIBRARY_PATH, <dir>/other a folder that only preloads name.
class ProbeLayout {
 public:
  ProbeLayout() {
    for (const char* folder : {"app", "sys", "other"})
      std::filesystem::create_directory(dir_.file(folder));
    std::filesystem::copy_file(ZENTRIK_NATIVE_PROBE, probe());
  }

  std::string folder(const std::string& name) const { return dir_.file(name); }
  std::string probe() const { return dir_.file("app/zentrik_native_probe"); }

  // Copies `source` to <folder>/<file name> and returns the new path.
  std::string place(const std::string& source, const std::string& folderName,
                    const std::string& fileName) {
    const std::string target = folder(folderName) + "/" + fileName;
    std::filesystem::copy_file(source, target, std::filesystem::copy_options::overwrite_existing);
    return target;
  }

  // Runs the probe with `args`, LD_LIBRARY_PATH set to <dir>/sys and nothing else inherited
  // from the test's own LD_LIBRARY_PATH.
  ProbeFindings run(const std::vector<std::string>& args) const {
    std::vector<std::string> argv{probe()};
    argv.insert(argv.end(), args.begin(), args.end());
    const ProgramRun run =
        runProgram(argv, "", environmentWith({{"LD_LIBRARY_PATH", folder("sys")}}));
    EXPECT_EQ(run.exitCode, 0) << "probe failed:\n" << run.err;
    ProbeFindings findings;
    std::istringstream lines(run.out);
    std::string line;
    while (std::getline(lines, line)) {
      const size_t colon = line.find(": ");
      if (colon != std::string::npos)
        findings.lines.emplace_back(line.substr(0, colon), line.substr(colon + 2));
    }
    return findings;
  }

 private:
  TempDir dir_;
};

inline std::string fake(const std::string& name) {
  return std::string(ZENTRIK_FAKES_DIR) + "/lib" + name + ".so";
}

}  // namespace zentrik::testing
