// The small workload pack that the build generates (build/<preset>/packs/small), read and verified
// by the product's own loader and verification, and the manifest pin compiled into this build.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "base/atomic_write.h"
#include "suite/hashing.h"
#include "suite/suite.h"
#include "test_support.h"
#include "verify_fixture.h"
#include "suite/verify.h"

namespace zentrik {
namespace {

namespace fs = std::filesystem;
using testing::everyVariant;
using testing::pinning;
using testing::TempDir;

const std::string kSmallPack = std::string(ZENTRIK_BINARY_DIR) + "/packs/small";
const std::string kFullManifest = std::string(ZENTRIK_SOURCE_DIR) + "/tools/pack/full-manifest.json";

// Flips every bit of the byte in the middle of a file.
void flipMiddleByte(const std::string& path) {
  std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
  ASSERT_TRUE(file) << path;
  const auto middle = static_cast<std::streamoff>(fs::file_size(path) / 2);
  file.seekg(middle);
  const char byte = static_cast<char>(file.get());
  file.seekp(middle);
  file.put(static_cast<char>(~byte));
  ASSERT_TRUE(file.good()) << path;
}

// The build's own pack status for a manifest that is not the released one: a version with a pin
// whose digest differs is "modified"; without a recorded full manifest the build has no pin.
std::string unreleasedManifestStatus(const Suite& suite) {
  return pinnedManifestSha256(suite.version) ? "modified" : "not pinned";
}

class SmallPack : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fs::exists(kSmallPack + "/manifest.json")) << "the small pack was not generated";
    suite_ = loadSuite(kSmallPack);
  }
  Suite suite_;
};

TEST_F(SmallPack, LoadsWithEveryWorkloadAndVariant) {
  EXPECT_EQ(suite_.name, "zentrik");
  EXPECT_EQ(suite_.version, "3.3.0");
  EXPECT_EQ(suite_.manifestSha256, sha256File(kSmallPack + "/manifest.json"));
  std::set<std::string> ids, kinds;
  for (const WorkloadRef& w : suite_.workloads) {
    SCOPED_TRACE(w->id);
    ids.insert(w->id);
    kinds.insert(w->outputKind);
    EXPECT_FALSE(w->variants.empty());
    EXPECT_FALSE(w->inputs().empty());
    ASSERT_NE(w->reference(), nullptr);
    // Every model of the pack is present, so each is usable in its format.
    for (const Variant& v : w->variants) {
      EXPECT_TRUE(v.exists()) << v.path;
      const std::vector<Variant> usable = w->variantsFor(v.format);
      EXPECT_NE(std::find(usable.begin(), usable.end(), v), usable.end()) << v.id;
    }
    if (w->eval) {
      const EvalSet* eval = w->evalSet();
      ASSERT_NE(eval, nullptr);
      EXPECT_EQ(static_cast<int64_t>(eval->samples.size()), w->eval->n);
    }
  }
  EXPECT_EQ(ids.size(), suite_.workloads.size()) << "workload ids repeat";
  for (const char* id : {"peak_2048x2048x4", "peak_512x2048x8", "peak_8192x4096x4", "mobilenet_v3",
                         "resnet50", "deeplabv3", "granite_30m", "granite_125m", "llm_prefill",
                         "llm_decode", "bert_base"})
    EXPECT_TRUE(ids.count(id)) << id;
  EXPECT_EQ(suite_.peak().size(), 2u);
  EXPECT_EQ(suite_.largePeak().size(), 1u);
  EXPECT_EQ(kinds, (std::set<std::string>{"dense", "logits", "lm_logits"}));
}

// Every file of every variant matches its manifest digest. The small pack is a development pack:
// its manifest is not the released one, so the pack as a whole never counts as verified.
TEST_F(SmallPack, EveryFileMatchesButTheManifestIsNotTheReleasedOne) {
  std::set<std::string> paths;
  for (const auto& [workload, variant] : everyVariant(suite_))
    for (const PackFile& f : workload->files(variant)) {
      EXPECT_TRUE(f.sha256 && !f.sha256->empty()) << f.path;
      if (!f.path.empty()) paths.insert(f.path);
    }
  const Json result = verifyFiles(suite_, everyVariant(suite_));
  EXPECT_EQ(result["mismatched"], Json::array()) << result.dump();
  EXPECT_EQ(result["unhashed"], Json::array()) << result.dump();
  EXPECT_EQ(result["files_checked"], paths.size());
  EXPECT_EQ(result["manifest_sha256"], suite_.manifestSha256);
  EXPECT_EQ(result["manifest"], unreleasedManifestStatus(suite_));
  EXPECT_EQ(result["verified"], false);

  // Under a pin of its own manifest the same pack verifies: only the manifest held it back.
  const Json pinned =
      verifyFiles(suite_, everyVariant(suite_), pinning(suite_.version, suite_.manifestSha256));
  EXPECT_EQ(pinned["manifest"], "pinned");
  EXPECT_EQ(pinned["verified"], true) << pinned.dump();
}

TEST_F(SmallPack, ATamperedCopyNamesTheChangedFile) {
  const WorkloadRef& mobilenet = suite_.get("mobilenet_v3");
  const WorkloadRef& granite = suite_.get("granite_30m");
  const auto relative = [](const std::string& path) {
    return fs::relative(path, kSmallPack).generic_string();
  };
  const struct {
    const char* name;
    std::string file;
  } cases[] = {
      {"model", relative(mobilenet->variants.front().path)},
      {"main inputs", relative(granite->inputsPath)},
      {"reference", relative(*mobilenet->referencePath)},
      {"evaluation references", relative(granite->eval->referencePath)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir copy;
    fs::copy(kSmallPack, copy.path(), fs::copy_options::recursive);
    const std::string tampered = copy.path() + "/" + c.file;
    flipMiddleByte(tampered);
    const Suite suite = loadSuite(copy.path());
    const auto pins = pinning(suite.version, suite.manifestSha256);
    const Json result = verifyFiles(suite, everyVariant(suite), pins);
    EXPECT_EQ(result["verified"], false);
    EXPECT_EQ(result["manifest"], "pinned");
    EXPECT_EQ(result["mismatched"],
              Json::parse(R"([{"path": ")" + tampered + R"(", "why": "hash mismatch"}])"));
    EXPECT_EQ(result["unhashed"], Json::array());
  }

  // The manifest itself changed by one byte: its digest no longer meets the pin.
  TempDir copy;
  fs::copy(kSmallPack, copy.path(), fs::copy_options::recursive);
  const std::string manifest = copy.path() + "/manifest.json";
  std::string bytes = readFile(manifest);
  bytes.push_back('\n');
  testing::writeBytes(manifest, bytes);
  const Suite suite = loadSuite(copy.path());
  EXPECT_NE(suite.manifestSha256, suite_.manifestSha256);
  const Json result =
      verifyFiles(suite, everyVariant(suite), pinning(suite_.version, suite_.manifestSha256));
  EXPECT_EQ(result["manifest"], "modified");
  EXPECT_EQ(result["verified"], false);
  EXPECT_EQ(result["mismatched"], Json::array());
}

// The pin compiled into this build is the digest of the recorded full manifest, and that
// manifest, installed as a pack's manifest, is the released one of its version.
TEST(BuildPin, IsTheRecordedFullManifest) {
  if (!fs::exists(kFullManifest)) {
    EXPECT_EQ(pinnedManifestSha256("3.3.0"), std::nullopt);
    GTEST_SKIP() << "no recorded full manifest (scripts/make-pack full --record): the build has "
                    "no pin, so every pack of its version is \"not pinned\"";
  }
  EXPECT_EQ(pinnedManifestSha256("3.3.0"), sha256File(kFullManifest));

  TempDir pack;
  fs::copy_file(kFullManifest, pack.file("manifest.json"));
  const Suite suite = loadSuite(pack.path());
  EXPECT_EQ(suite.version, "3.3.0");
  const Json bare = verifyFiles(suite, {});
  EXPECT_EQ(bare["manifest"], "pinned");
  EXPECT_EQ(bare["verified"], false) << "no file was checked";
  // Its models are not there: each is reported missing, and the pack is not verified.
  const Json result = verifyFiles(suite, everyVariant(suite));
  EXPECT_EQ(result["manifest"], "pinned");
  EXPECT_EQ(result["verified"], false);
  ASSERT_FALSE(result["mismatched"].empty());
  for (const Json& m : result["mismatched"]) EXPECT_EQ(m["why"], "missing") << m.dump();
}

}  // namespace
}  // namespace zentrik
