// The registry, the adapters and the backend objects in a process of their own, against the
// libraries the search finds beside the program: the real ONNX Runtime library of this build,
// and the fake cuBLASLt library placed under the real library's file name.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstring>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/atomic_write.h"
#include "engine_fixture.h"
#include "test_support.h"

extern char** environ;

namespace zentrik {
namespace {

namespace fs = std::filesystem;
using ::zentrik::testing::TempDir;

// The probe's "key: value" lines, a repeated key collecting its values in order.
using Findings = std::map<std::string, std::vector<std::string>>;

Findings runProbe(const std::string& program, const std::vector<std::string>& args,
                  const TempDir& scratch) {
  std::vector<std::string> store{program};
  store.insert(store.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& a : store) argv.push_back(a.data());
  argv.push_back(nullptr);
  const std::string out = scratch.file("probe.out"), err = scratch.file("probe.err");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  Findings findings;
  if (rc != 0) {
    ADD_FAILURE() << "cannot start " << program << ": " << std::strerror(rc);
    return findings;
  }
  int status = 0;
  waitpid(pid, &status, 0);
  std::istringstream lines(readFile(out));
  for (std::string line; std::getline(lines, line);) {
    const size_t colon = line.find(": ");
    if (colon != std::string::npos)
      findings[line.substr(0, colon)].push_back(line.substr(colon + 2));
  }
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
      << "probe failed: " << readFile(out) << readFile(err);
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
      runProbe(ZENTRIK_ENGINE_PROBE, {"discover", "ort", scratch.path()}, scratch);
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
      program, {"measure", "cublaslt", scratch.path(), "/pack/models/identity.onnx"}, scratch);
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
  const Findings missing = runProbe(program, {"discover", "cublaslt", scratch.path()}, scratch);
  EXPECT_EQ(one(missing, "note"), "cublaslt: Bad state: cublaslt: backend library not found");
}

}  // namespace
}  // namespace zentrik
