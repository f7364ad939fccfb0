// File paths in a pack's manifest stay inside the pack folder: absolute paths, ".." and links
// that lead outside are a ManifestError naming the member.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "base/errors.h"
#include "suite/suite.h"
#include "test_support.h"

namespace zentrik {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using testing::TempDir;
using testing::writeBytes;

TEST(PackPaths, PathsLeavingThePackFolderAreRefused) {
  TempDir outside;
  writeBytes(outside.file("secret.npz"), "x");
  const struct {
    const char* what;
    std::string inputs, reference, model;
    const char* refused;  // the member named in the error, or "" when the pack loads
  } cases[] = {
      {"plain", "w/in.npz", "w/ref.npz", "w/m.onnx", ""},
      {"link that stays inside", "inside_link/in.npz", "w/ref.npz", "w/m.onnx", ""},
      {"absolute inputs", outside.file("secret.npz"), "w/ref.npz", "w/m.onnx", "\"inputs\""},
      {"climbing inputs", "../secret.npz", "w/ref.npz", "w/m.onnx", "\"inputs\""},
      {"climbing and back", "w/../w/in.npz", "w/ref.npz", "w/m.onnx", "\"inputs\""},
      {"absolute reference", "w/in.npz", "/etc/passwd", "w/m.onnx", "\"reference\""},
      {"linked reference", "w/in.npz", "out_link/secret.npz", "w/m.onnx", "\"reference\""},
      {"linked model", "w/in.npz", "w/ref.npz", "w/out_file_link", "\"path\""},
      {"model weights linked out", "w/in.npz", "w/ref.npz", "w/linked.onnx", "\"path\""},
  };
  for (const auto& c : cases) {
    TempDir pack;
    fs::create_directories(pack.file("w"));
    fs::create_directory_symlink(pack.file("w"), pack.file("inside_link"));
    fs::create_directory_symlink(outside.path(), pack.file("out_link"));
    fs::create_symlink(outside.file("secret.npz"), pack.file("w/out_file_link"));
    fs::create_symlink(outside.file("secret.npz"), pack.file("w/linked.onnx.data"));
    writeBytes(pack.file("manifest.json"),
               R"({"workloads": [{"id": "w", "inputs": ")" + c.inputs + R"(", "reference": ")" +
                   c.reference + R"(", "variants": [{"id": "v", "format": "onnx", )" +
                   R"("precision": "fp32", "path": ")" + c.model + R"("}]}]})");
    if (!*c.refused) {
      EXPECT_NO_THROW(loadSuite(pack.path())) << c.what;
      continue;
    }
    try {
      loadSuite(pack.path());
      ADD_FAILURE() << c.what << " loaded";
    } catch (const ManifestError& e) {
      EXPECT_THAT(e.what(), HasSubstr(c.refused)) << c.what;
      EXPECT_THAT(e.what(), HasSubstr("outside the pack folder")) << c.what;
    }
  }
}

}  // namespace
}  // namespace zentrik
