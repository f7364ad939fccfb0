/*
 * Checks which builds count as slim and which model variants such a build makes available.
 * FakeBuild supplies the production flag and the knobs from memory. Two tables check isSlimBuild
 * and slimPolicy directly, then the last test loads one pack from disk under both kinds of build
 * to see how the policy changes what the suite offers.
 */
#include "slim_policy.h"

#include <map>

#include <gtest/gtest.h>

#include "pack_fixture.h"
#include "platform.h"
#include "test_support.h"

namespace zentrik {
namespace {

class FakeBuild : public BuildKnobs {
 public:
  FakeBuild(bool production, std::map<std::string, std::string> knobs)
      : production_(production), knobs_(std::move(knobs)) {}
  bool isProduction() const override { return production_; }
  // A knob that was not given yields nullopt, which stays distinct from one set to an empty text.
  std::optional<std::string> knob(std::string_view name) const override {
    // The map's default ordering has no lookup by string_view, hence the temporary std::string.
    auto it = knobs_.find(std::string(name));
    if (it == knobs_.end()) return std::nullopt;
    return it->second;
  }

 private:
  bool production_;
  std::map<std::string, std::string> knobs_;
};

TEST(SlimBuild, EveryProductionBuildAndOptedInDevelopmentBuilds) {
  // A production build is slim whatever its knobs here. A development build needs ZENTRIK_SLIM to
  // be "1", so "true" does not count, and a ZENTRIK_WORKLOADS setting cancels the opt-in.
  struct Case {
    bool production;
    std::map<std::string, std::string> knobs;
    bool slim;
  } cases[] = {
      {true, {}, true},
      {true, {{"ZENTRIK_WORKLOADS", "/pack"}}, true},
      {false, {}, false},
      {false, {{"ZENTRIK_SLIM", "1"}}, true},
      {false, {{"ZENTRIK_SLIM", "1"}, {"ZENTRIK_WORKLOADS", "/pack"}}, false},
      {false, {{"ZENTRIK_SLIM", "true"}}, false},
  };
  for (const Case& c : cases) EXPECT_EQ(isSlimBuild(FakeBuild(c.production, c.knobs)), c.slim);
  // Ties the test to a linux-x64 build. loadSuiteFor is given no platform, and the last test
  // expects Linux answers from it.
  EXPECT_EQ(buildPlatform(), "linux-x64");
}

TEST(SlimPolicy, AnswersFromTheBundlesTable) {
  // An unknown platform ships nothing, even fp32. The boolean false in "validated" withholds a
  // variant unless "report_only" is true; the number 0 does not. A precision that is not a string
  // gets a plain no instead of an error.
  struct Case {
    const char* platform;
    const char* workload;
    const char* variant;
    bool ships;
  } cases[] = {
      {"windows-x64", R"({})", R"({"format": "onnx", "precision": "bfp16"})", true},
      {"linux-x64", R"({})", R"({"format": "onnx", "precision": "bfp16"})", false},
      {"linux-x64", R"({})", R"({"format": "onnx", "precision": "a16w8"})", false},
      {"windows-x64", R"({})", R"({"format": "onnx", "precision": "a16w8"})", false},
      {"linux-x64", R"({})", R"({"format": "cublaslt", "precision": "fp8"})", true},
      {"linux-x64", R"({})", R"({"format": "coreml", "precision": "fp16"})", false},
      {"nowhere", R"({})", R"({"format": "onnx", "precision": "fp32"})", false},
      {"linux-x64", R"({"download": "bundled"})", R"({"format": "onnx", "precision": "fp32"})", true},
      {"linux-x64", R"({"download": "on-demand"})", R"({"format": "onnx", "precision": "fp32"})", false},
      {"linux-x64", R"({"tier": "large"})", R"({"format": "onnx", "precision": "fp32"})", true},
      {"macos", R"({"tier": "large"})", R"({"format": "coreml", "precision": "fp16"})", false},
      {"macos", R"({})", R"({"format": "coreml", "precision": "fp16"})", true},
      {"linux-x64", R"({})", R"({"format": "onnx", "precision": "fp16", "validated": false})", false},
      {"linux-x64", R"({})", R"({"format": "onnx", "precision": "fp16", "validated": false, "report_only": true})", true},
      {"linux-x64", R"({})", R"({"format": "onnx", "precision": "fp16", "validated": 0})", true},
      {"linux-x64", R"({})", R"({"format": "onnx", "precision": 16})", false},
  };
  for (const Case& c : cases) {
    const auto answer = slimPolicy(c.platform)(Json::parse(c.workload), Json::parse(c.variant));
    // Leaves the test on an empty answer, since dereferencing it below would be undefined.
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(*answer, c.ships) << c.platform << " " << c.workload << " " << c.variant;
  }
}

TEST(SlimPolicy, DecidesAvailabilityInASlimBuildOnly) {
  // Declared first, so it is destroyed after the pack and both suites.
  testing::TempDir tmp;
  testing::FixturePack pack = testing::writeFixturePack(tmp.path());
  // Both changes to the pack come before either load, so the two suites read the same directory
  // and differ only in the build passed.
  pack.manifest["workloads"][0]["variants"][0]["precision"] = "a16w8";
  pack.writeManifest();
  std::filesystem::remove(pack.path("net/net_fp16.onnx"));

  // Development build: presence on disk decides.
  const Suite dev = loadSuiteFor(tmp.path(), FakeBuild(false, {}));
  EXPECT_FALSE(dev.get("net")->variants[0].inBundle);
  EXPECT_EQ(dev.get("net")->variantsFor("onnx").size(), 3u);

  // Slim build: the bundle decides; an a16w8 model on disk stays unavailable, a missing fp16
  // one is available (it will be downloaded), an unvalidated one is not offered.
  const Suite slim = loadSuiteFor(tmp.path(), FakeBuild(true, {}));
  std::vector<std::string> offered;
  for (const Variant& v : slim.get("net")->variantsFor("onnx")) offered.push_back(v.id);
  // Comparing whole vectors also fixes the order in which the variants are offered.
  EXPECT_EQ(offered, (std::vector<std::string>{"net.fp16.opt", "net.fp16"}));
  EXPECT_EQ(slim.get("legacy")->variants[1].inBundle, false);  // coreml is not a linux format
}

}  // namespace
}  // namespace zentrik
