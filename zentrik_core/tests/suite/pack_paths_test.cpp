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

// Table-driven: every case builds a fresh pack whose manifest takes its three paths from the row,
// then loads it. The data files the manifest names are mostly never written, yet the plain case
// must load, so a missing file is not an error here. "w/../w/in.npz" ends up inside the pack and
// is still refused, which means a ".." step is rejected for itself and not for where it leads.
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
    // Two folder links that differ in their target alone: inside_link/in.npz resolves to the
    // pack's own w/in.npz and is accepted, while out_link/secret.npz resolves into the other
    // temporary folder and is refused.
    fs::create_directory_symlink(pack.file("w"), pack.file("inside_link"));
    fs::create_directory_symlink(outside.path(), pack.file("out_link"));
    fs::create_symlink(outside.file("secret.npz"), pack.file("w/out_file_link"));
    // The weights file is found by name, as the model path plus ".data". So "w/linked.onnx" is
    // harmless as a path, but its neighbour leads outside, and the error is reported against the
    // variant's "path" member.
    fs::create_symlink(outside.file("secret.npz"), pack.file("w/linked.onnx.data"));
    writeBytes(pack.file("manifest.json"),
               R"({"workloads": [{"id": "w", "inputs": ")" + c.inputs + R"(", "reference": ")" +
                   c.reference + R"(", "variants": [{"id": "v", "format": "onnx", )" +
                   R"("precision": "fp32", "path": ")" + c.model + R"("}]}]})");
    // An empty string starts with its terminating zero, so this test is true for the rows that
    // must load.
    if (!*c.refused) {
      EXPECT_NO_THROW(loadSuite(pack.path())) << c.what;
      continue;
    }
    try {
      loadSuite(pack.path());
      // Records the failure and lets the loop go on to the remaining rows, where a fatal assertion
      // would end the test.
      ADD_FAILURE() << c.what << " loaded";
    } catch (const ManifestError& e) {
      EXPECT_THAT(e.what(), HasSubstr(c.refused)) << c.what;
      EXPECT_THAT(e.what(), HasSubstr("outside the pack folder")) << c.what;
    }
  }
}

// manifest.json itself is a pack path: a link to a manifest outside is refused like any other,
// one that stays inside loads.
TEST(PackPaths, AManifestLinkedFromOutsideIsRefused) {
  TempDir outside;
  const std::string manifest = R"({"workloads": [{"id": "w", "inputs": "w/in.npz", "variants": []}]})";
  writeBytes(outside.file("manifest.json"), manifest);
  {
    TempDir pack;
    // The refusal has to name the path inside the pack, not the link's target, so the expected
    // text below starts with the link's own location.
    fs::create_symlink(outside.file("manifest.json"), pack.file("manifest.json"));
    try {
      loadSuite(pack.path());
      ADD_FAILURE() << "loaded";
    } catch (const ManifestError& e) {
      EXPECT_EQ(std::string(e.what()), pack.file("manifest.json") + ": must not lead outside the pack folder");
    }
  }
  {
    TempDir pack;
    writeBytes(pack.file("real.json"), manifest);
    fs::create_symlink(pack.file("real.json"), pack.file("manifest.json"));
    // Finding the one workload shows that the content was read through the link, not just that the
    // link was tolerated.
    EXPECT_EQ(loadSuite(pack.path()).workloads.size(), 1u);
  }
}

// Every file a variant's measurement opens is checked again when it is opened: a link that was
// dangling at load (and so stayed inside) may lead outside by then.
TEST(PackPaths, FilesThatLeadOutsideByTheTimeTheyAreOpenedAreRefused) {
  const char* members[] = {"w/m.onnx", "w/m.onnx.data", "w/in.npz", "w/ref.npz", "w/eval_in.npz", "w/eval_ref.npz"};
  // Each of the six files takes one turn as the dangling link while the other five are ordinary
  // files, so a refusal can come from that one member alone.
  for (const char* member : members) {
    SCOPED_TRACE(member);
    TempDir pack, outside;
    fs::create_directories(pack.file("w"));
    for (const char* other : members) writeBytes(pack.file(other), "x");
    // The ordinary file must go first, since creating a link fails when the name is taken.
    fs::remove(pack.file(member));
    fs::create_symlink(outside.file("later"), pack.file(member));
    writeBytes(pack.file("manifest.json"),
               R"({"workloads": [{"id": "w", "inputs": "w/in.npz", "reference": "w/ref.npz", )"
               R"("eval": {"inputs": "w/eval_in.npz", "reference": "w/eval_ref.npz", "n": 1}, )"
               R"("variants": [{"id": "v", "format": "onnx", "precision": "fp32", "path": "w/m.onnx"}]}]})");
    const Suite suite = loadSuite(pack.path());
    const Workload& workload = *suite.workloads.at(0);
    // The same call is made before and after the target appears. Passing here proves that the
    // later refusal comes from the new target and not from the link being there.
    EXPECT_NO_THROW(requireInsidePack(suite, workload, workload.variants.at(0)));
    writeBytes(outside.file("later"), "x");
    try {
      requireInsidePack(suite, workload, workload.variants.at(0));
      ADD_FAILURE() << "accepted";
    } catch (const ManifestError& e) {
      EXPECT_THAT(e.what(), HasSubstr(pack.file(member) + " of w (v) must not lead outside the pack folder"));
    }
  }
}

}  // namespace
}  // namespace zentrik
