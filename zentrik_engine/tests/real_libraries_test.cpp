// The registry, the adapters and the backend objects in a process of their own, against the
// libraries the search finds beside the program: the real ONNX Runtime library of this build,
// and the fake cuBLASLt library placed under the real library's file name.
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/atomic_write.h"
#include "engine_fixture.h"
#include "test_support.h"

namespace zentrik {
namespace {

namespace fs = std::filesystem;
using ::zentrik::testing::TempDir;

// The probe's "key: value" lines, a repeated key collecting its values in order.
using Findings = std::map<std::string, std::vector<std::string>>;

Findings runProbe(const std::string& program, const std::vector<std::string>& args) {
  std::vector<std::string> argv{program};
  argv.insert(argv.end(), args.begin(), args.end());
  const testing::ProgramRun run = testing::runProgram(argv);
  Findings findings;
  std::istringstream lines(run.out);
  for (std::string line; std::getline(lines, line);) {
    const size_t colon = line.find(": ");
    if (colon != std::string::npos)
      findings[line.substr(0, colon)].push_back(line.substr(colon + 2));
  }
  EXPECT_EQ(run.exitCode, 0) << "probe failed: " << run.out << run.err;
  return findings;
}

std::string one(const Findings& findings, const std::string& key) {
  auto found = findings.find(key);
  return found == findings.end() ? "<no " + key + ">" : found->second.at(0);
}

TEST(RealOrtLibrary, IsFoundConfiguredAndReadOnAThreadOfItsOwn) {
  ASSERT_TRUE(fs::exists(testing::binFile("libzentrik_ort.so")))
      << "the build made no " << testing::binFile("libzentrik_ort.so");
  TempDir scratch;
  const Findings found =
      runProbe(ZENTRIK_ENGINE_PROBE, {"discover", "ort", scratch.path()});
  EXPECT_FALSE(found.count("note")) << found.at("note").at(0);
  EXPECT_EQ(one(found, "name"), "onnxruntime");
  EXPECT_EQ(one(found, "available"), "yes");
  EXPECT_EQ(one(found, "target"), "onnxruntime:cpu");
  EXPECT_EQ(one(found, "versions").rfind(R"({"onnxruntime":")", 0), 0u) << one(found, "versions");
}

TEST(CublasltByFileName, TheSearchFindsTheLibraryBesideTheProgram) {
  TempDir scratch;
  fs::create_directory(scratch.file("app"));
  const std::string program = scratch.file("app/zentrik_engine_probe");
  fs::copy_file(ZENTRIK_ENGINE_PROBE, program);
  fs::copy_file(testing::binFile("libzentrik_fake_cublaslt.so"),
                scratch.file("app/libzentrik_cublaslt.so"));

  const Findings found = runProbe(
      program, {"measure", "cublaslt", scratch.path(), "/pack/models/identity.onnx"});
  EXPECT_FALSE(found.count("note")) << found.at("note").at(0);
  EXPECT_EQ(one(found, "name"), "cublaslt");
  EXPECT_EQ(found.at("target"),
            (std::vector<std::string>{"cublaslt:cpu", "cublaslt:gpu", "cublaslt:npu"}));
  EXPECT_EQ(one(found, "timer"), "fake");
  EXPECT_EQ(one(found, "prepared"), "float32");
  EXPECT_EQ(one(found, "y"), "[0.0,1.5,-2.0,3.0]");
  EXPECT_EQ(one(found, "kept"), "[0.0,1.5,-2.0,3.0]");
  EXPECT_EQ(one(found, "last progress"), "1.0");
  EXPECT_EQ(one(found, "stop"), "Stopped");
  EXPECT_EQ(one(found, "concurrency"), "positive");
  EXPECT_EQ(one(found, "placement after close"), "none");

  // Without the file beside it, the program finds no cuBLASLt library.
  fs::remove(scratch.file("app/libzentrik_cublaslt.so"));
  const Findings missing = runProbe(program, {"discover", "cublaslt", scratch.path()});
  EXPECT_EQ(one(missing, "note"), "cublaslt: Bad state: cublaslt: backend library not found");
}

}  // namespace
}  // namespace zentrik
