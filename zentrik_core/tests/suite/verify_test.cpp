/*
 * Runs pack verification against real files in a temporary folder and checks the JSON report it
 * gives. Each test writes a pack, changes it where the case needs that, loads it as a suite and
 * passes the suite's variants with a pin table to verifyFiles. The suite carries the digest of the
 * manifest it was loaded from, so edits to the manifest come before loadSuite and the pin is built
 * after it. A pack counts as verified only when its manifest is pinned and its files were checked
 * against hashes and matched.
 */
#include "suite/verify.h"

#include <filesystem>

#include <gtest/gtest.h>

#include "base/errors.h"
#include "pack_fixture.h"
#include "test_support.h"
#include "verify_fixture.h"

namespace zentrik {
namespace {

namespace fs = std::filesystem;
using testing::everyVariant;
using testing::pinning;
using testing::TempDir;
using testing::writeBytes;

TEST(VerifyFiles, AnUntouchedPinnedPackVerifies) {
  TempDir tmp;
  testing::FixturePack pack = testing::writeFixturePack(tmp.path());
  const Suite suite = loadSuite(tmp.path());
  const Json result =
      verifyFiles(suite, everyVariant(suite), pinning("9.9.9", suite.manifestSha256));
  EXPECT_EQ(result, Json::parse(R"({"verified": true, "manifest": "pinned", "manifest_sha256": ")" +
                                suite.manifestSha256 +
                                R"(", "files_checked": 14, "mismatched": [], "unhashed": []})"));
  // The key order is checked separately, so that the verdict comes first for whoever reads the
  // report.
  EXPECT_EQ(result.begin().key(), "verified");
  // The background variant must give the same report through its future as the direct call.
  EXPECT_EQ(
      verifyFilesInBackground(suite, everyVariant(suite), pinning("9.9.9", suite.manifestSha256))
          .get(),
      result);
}

TEST(VerifyFiles, ManifestStatusFollowsThePinTable) {
  TempDir tmp;
  testing::writeFixturePack(tmp.path());
  const Suite suite = loadSuite(tmp.path());
  std::string upper = suite.manifestSha256;
  // The digest is the same number in capitals; the case below expects "modified", so digests are
  // compared as exact text.
  for (char& c : upper) c = static_cast<char>(std::toupper(c));
  struct Case {
    const char* name;
    ManifestPins pins;
    const char* manifest;
  } cases[] = {
      {"no entry", pinning("1.0.0", suite.manifestSha256), "not pinned"},
      {"other digest", pinning("9.9.9", std::string(64, 'a')), "modified"},
      {"upper case", pinning("9.9.9", upper), "modified"},
      {"built-in table", pinnedManifestSha256, "not pinned"},
  };
  // The fixture pack has version 9.9.9, so a table that knows only 1.0.0 gives "not pinned", while
  // a differing digest for 9.9.9 gives "modified". The files themselves still match in each case,
  // which shows that the manifest status alone is enough to withhold "verified".
  for (const Case& c : cases) {
    const Json result = verifyFiles(suite, everyVariant(suite), c.pins);
    EXPECT_EQ(result["manifest"], c.manifest) << c.name;
    EXPECT_EQ(result["verified"], false) << c.name;
    EXPECT_TRUE(result["mismatched"].empty()) << c.name;
  }
}

TEST(VerifyFiles, ReportsTamperedMissingAndUnhashedFiles) {
  TempDir tmp;
  testing::FixturePack pack = testing::writeFixturePack(tmp.path());
  writeBytes(pack.path("net/net_fp16.onnx"), "fp16 model, changed");
  // A model package is a folder hashed as a whole, so one added file changes its hash although the
  // files already there stay as they were.
  writeBytes(pack.path("legacy/legacy_w8.mlpackage/extra.bin"), "added to the package");
  fs::remove(pack.path("net/net_a8w8.onnx.data"));
  // A hash key that is absent and one that is an empty string must both be reported as unhashed,
  // not as a mismatch.
  pack.manifest["workloads"][0].erase("reference_sha256");
  pack.manifest["workloads"][2]["variants"][0]["sha256"] = "";
  // The manifest has to be on disk before loadSuite reads it; the pin then matches the edited
  // manifest, and the failure comes from the files alone.
  pack.writeManifest();
  const Suite suite = loadSuite(tmp.path());
  const auto pins = pinning("9.9.9", suite.manifestSha256);

  const Json result = verifyFiles(suite, everyVariant(suite), pins);
  EXPECT_EQ(result["verified"], false);
  EXPECT_EQ(result["manifest"], "pinned");
  // The count stays at the 14 of the untouched pack: missing and unhashed files are included in
  // it.
  EXPECT_EQ(result["files_checked"], 14);
  EXPECT_EQ(result["mismatched"], Json::parse(R"([
      {"path": ")" + pack.path("net/net_fp16.onnx") +
                                              R"(", "why": "hash mismatch"},
      {"path": ")" + pack.path("net/net_a8w8.onnx.data") +
                                              R"(", "why": "missing"},
      {"path": ")" + pack.path("legacy/legacy_w8.mlpackage") +
                                              R"(", "why": "hash mismatch"}])"));
  EXPECT_EQ(result["unhashed"], Json::parse(R"(["net/reference.npz", "peak_mm/peak_fp16.gemm"])"));
}

TEST(VerifyFiles, SharedFilesCountOnceAndNothingCheckedIsNotVerified) {
  TempDir tmp;
  testing::writeFixturePack(tmp.path());
  const Suite suite = loadSuite(tmp.path());
  const auto pins = pinning("9.9.9", suite.manifestSha256);
  const WorkloadRef& net = suite.get("net");
  std::vector<std::pair<WorkloadRef, Variant>> pairs;
  // The index alternates between two variants, giving 20 pairs of each. Counting per pair would
  // give far more than the 6 distinct files.
  for (int i = 0; i < 40; ++i) pairs.emplace_back(net, net->variants[i % 2]);
  EXPECT_EQ(verifyFiles(suite, pairs, pins)["files_checked"], 6);  // two models, four shared files
  // An empty list has no mismatches, and the manifest is pinned, but a check that looked at
  // nothing must not pass.
  EXPECT_EQ(verifyFiles(suite, {}, pins)["verified"], false);
  EXPECT_EQ(verifyFiles(suite, {}, pins)["files_checked"], 0);

  TempDir bare;
  writeBytes(bare.file("manifest.json"), R"({"suite_version": "1", "workloads": [
      {"id": "w", "inputs": "in.npz", "variants": [{"id": "v", "format": "onnx", "precision": "fp32", "path": "m.onnx"}]}]})");
  writeBytes(bare.file("in.npz"), "x");
  writeBytes(bare.file("m.onnx"), "y");
  // No file in this manifest has a hash. Even with the manifest pinned, the result is not
  // verified, and the variant's model is listed before the workload's inputs.
  const Suite unhashed = loadSuite(bare.path());
  const Json result =
      verifyFiles(unhashed, everyVariant(unhashed), pinning("1", unhashed.manifestSha256));
  EXPECT_EQ(result["verified"], false);
  EXPECT_EQ(result["unhashed"], Json::parse(R"(["m.onnx", "in.npz"])"));
}

TEST(VerifyFiles, AFileThatCannotBeHashedEndsTheVerification) {
  TempDir tmp;
  testing::FixturePack pack = testing::writeFixturePack(tmp.path());
  const Suite suite = loadSuite(tmp.path());
  // A model package whose folder links back into itself cannot be hashed.
  fs::create_directory_symlink(pack.path("legacy/legacy_w8.mlpackage"),
                               pack.path("legacy/legacy_w8.mlpackage/loop"));
  // The error leaves the call instead of turning into a "mismatched" entry, so no partial report
  // comes back.
  EXPECT_THROW(verifyFiles(suite, everyVariant(suite)), FileSystemError);
  // Starting the background run does not throw; the future keeps the exception and get() rethrows
  // it.
  auto background = verifyFilesInBackground(suite, everyVariant(suite));
  EXPECT_THROW(background.get(), FileSystemError);
}

}  // namespace
}  // namespace zentrik
