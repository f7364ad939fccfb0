/*
 * Pins down how BuildConfig turns a build environment, a built-in URL, an environment map and an
 * optional key source into knobs, an endpoint and signing keys. Most tests pass the map in
 * directly, so they don't depend on the real process environment; only the last goes through
 * BuildConfig::compiled and setenv. The signing tests share CountingSource, whose key can change
 * after the config is made and whose counter shows when the config asks for it.
 */
#include "base/build_config.h"

#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "test_support.h"

namespace zentrik {
namespace {

using Environment = std::map<std::string, std::string>;
constexpr const char* kUrl = "https://results.example/v1/submissions";

// Byte i is first + 7 * i modulo 256, so keys with different first values differ. From 200 the
// sequence wraps at i = 8, where 200 + 56 = 256 becomes 0.
BuildKey keyOf(uint8_t first) {
  uint8_t bytes[BuildKey::kSize];
  for (size_t i = 0; i < BuildKey::kSize; ++i) bytes[i] = static_cast<uint8_t>(first + 7 * i);
  return BuildKey(bytes);
}

// A key source that counts how often it is asked.
struct CountingSource {
  std::optional<BuildKey> key;
  int calls = 0;
  BuildKeySource source() {
    // The lambda holds a pointer to this object, so the CountingSource has to outlive any config
    // made from it. In return, a later change to key is seen at the next call.
    return [this]() -> std::optional<BuildKey> {
      ++calls;
      return key;
    };
  }
};

// A knob's value comes back exactly as given: " 2 " keeps its spaces. An empty value reads the
// same as a missing variable, even for the one name production honours.
TEST(BuildConfigKnobs, ProductionHonoursOnlyNoBrowserAndEmptyMeansUnset) {
  struct Case {
    BuildEnv env;
    const char* name;
    std::optional<std::string> value;  // none: the variable is not set
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {BuildEnv::prod, "ZENTRIK_DATA", "/data", std::nullopt},
      {BuildEnv::prod, "ZENTRIK_SUBMIT_URL", "https://x", std::nullopt},
      {BuildEnv::prod, "ZENTRIK_NO_BROWSER", "yes", "yes"},
      {BuildEnv::prod, "ZENTRIK_NO_BROWSER", "", std::nullopt},
      {BuildEnv::dev, "ZENTRIK_NO_BROWSER", "", std::nullopt},
      {BuildEnv::dev, "ZENTRIK_DATA", "/data", "/data"},
      {BuildEnv::dev, "ZENTRIK_DATA", std::nullopt, std::nullopt},
      {BuildEnv::dev, "ZENTRIK_SECONDS", " 2 ", " 2 "},
  };
  for (const Case& c : cases) {
    Environment environment{{"OTHER", "1"}};
    if (c.value) environment[c.name] = *c.value;
    BuildConfig config(c.env, kUrl, environment);
    EXPECT_EQ(config.knob(c.name), c.expected) << toString(c.env) << " " << c.name;
  }
}

TEST(BuildConfigKnobs, OnlyTheExactTextOneSwitchesAKnobOn) {
  const std::pair<const char*, bool> cases[] = {{"1", true},   {"true", false}, {"yes", false},
                                                {" 1", false}, {"1 ", false},   {"0", false},
                                                {"", false},   {"01", false}};
  for (const auto& [value, on] : cases) {
    BuildConfig dev(BuildEnv::dev, kUrl, {{"ZENTRIK_QUICK", value}});
    EXPECT_EQ(dev.knobOn("ZENTRIK_QUICK"), on) << "'" << value << "'";
  }
  BuildConfig prod(BuildEnv::prod, kUrl, {{"ZENTRIK_QUICK", "1"}, {"ZENTRIK_NO_BROWSER", "1"}});
  EXPECT_FALSE(prod.knobOn("ZENTRIK_QUICK"));
  EXPECT_TRUE(prod.knobOn("ZENTRIK_NO_BROWSER"));
}

// The two builds never mix sources: production ignores the knob, and development has no fall-back
// to kUrl, so an unset or empty knob leaves it without an endpoint.
TEST(BuildConfigEndpoint, ProductionUsesTheBuiltInUrlAndDevelopmentTheKnob) {
  EXPECT_EQ(BuildConfig(BuildEnv::prod, kUrl, {{"ZENTRIK_SUBMIT_URL", "https://elsewhere"}})
                .resultsEndpoint(),
            kUrl);
  EXPECT_EQ(BuildConfig(BuildEnv::dev, kUrl, {{"ZENTRIK_SUBMIT_URL", "http://127.0.0.1:9/v1"}})
                .resultsEndpoint(),
            "http://127.0.0.1:9/v1");
  EXPECT_EQ(BuildConfig(BuildEnv::dev, kUrl, {}).resultsEndpoint(), std::nullopt);
  EXPECT_EQ(BuildConfig(BuildEnv::dev, kUrl, {{"ZENTRIK_SUBMIT_URL", ""}}).resultsEndpoint(),
            std::nullopt);
}

TEST(BuildConfigSigning, SignedOnlyInProductionWithAKey) {
  struct Case {
    BuildEnv env;
    bool hasSource;
    bool sourceHasKey;
    bool expectSigned;
    int expectCallsWhenMade;
  };
  // The last column counts calls made during construction alone. Production asks its source once
  // even if no key comes back; development never asks, so a key on offer still leaves it unsigned.
  const Case cases[] = {
      {BuildEnv::prod, true, true, true, 1},
      {BuildEnv::prod, true, false, false, 1},
      {BuildEnv::prod, false, false, false, 0},
      {BuildEnv::dev, true, true, false, 0},
  };
  for (const Case& c : cases) {
    CountingSource counting;
    if (c.sourceHasKey) counting.key = keyOf(3);
    BuildConfig config(c.env, kUrl, {}, c.hasSource ? counting.source() : BuildKeySource{});
    SCOPED_TRACE(toString(c.env) + (c.hasSource ? " with source" : " without source") +
                 (c.sourceHasKey ? " and key" : ""));
    // Has to come before buildKey and cacheKey below, since each of those asks the source again
    // and would raise the count.
    EXPECT_EQ(counting.calls, c.expectCallsWhenMade);
    EXPECT_EQ(config.isSigned(), c.expectSigned);
    EXPECT_EQ(config.buildKey().has_value(), c.expectSigned);
    EXPECT_EQ(config.cacheKey().has_value(), c.expectSigned);
  }
}

TEST(BuildConfigSigning, TheKeyIsAskedForAgainAtEachUse) {
  CountingSource counting;
  counting.key = keyOf(1);
  BuildConfig config(BuildEnv::prod, kUrl, {}, counting.source());
  EXPECT_EQ(config.buildKey(), keyOf(1));
  counting.key = keyOf(9);
  EXPECT_EQ(config.buildKey(), keyOf(9));
  counting.key.reset();  // the helper library no longer hands out a key on this thread
  EXPECT_EQ(config.buildKey(), std::nullopt);
  EXPECT_EQ(config.cacheKey(), std::nullopt);
  // One call while the config was made, three from buildKey and one from cacheKey: 1 + 3 + 1 = 5.
  // A cached key would give a smaller count and would also miss the change to keyOf(9).
  EXPECT_EQ(counting.calls, 5);
}

TEST(BuildConfigSigning, CacheKeyIsTheHmacOfTheLabelAsPythonComputesIt) {
  ZK_REQUIRE_PYTHON();
  EXPECT_EQ(BuildConfig::kCacheKeyLabel.size(), 16u);
  // Starting at 0 the last byte is 7 * 31 = 217, so nothing wraps; starting at 200 the bytes do,
  // which checks that keyOf and the script's % 256 agree.
  for (uint8_t first : {uint8_t{0}, uint8_t{200}}) {
    const BuildKey key = keyOf(first);
    CountingSource counting;
    counting.key = key;
    BuildConfig config(BuildEnv::prod, kUrl, {}, counting.source());
    // The script rebuilds the bytes of keyOf by the same formula and takes the label from standard
    // input. Its end='' matters because a trailing newline would break the exact comparison with
    // cacheKey, which is lowercase hexadecimal text.
    const std::string expected = testing::runPython(
        "import hashlib, hmac, sys\n"
        "key = bytes((" +
            std::to_string(first) +
            " + 7 * i) % 256 for i in range(32))\n"
            "print(hmac.new(key, sys.stdin.read().encode('ascii'), hashlib.sha256).hexdigest(), "
            "end='')\n",
        std::string(BuildConfig::kCacheKeyLabel));
    EXPECT_EQ(config.cacheKey(), expected);
  }
}

TEST(BuildConfigText, AboutLineAndEnvNames) {
  EXPECT_EQ(BuildConfig(BuildEnv::dev, kUrl, {}).aboutLine(),
            "development build \xc2\xb7 local reports only");
  EXPECT_EQ(BuildConfig(BuildEnv::prod, kUrl, {}).aboutLine(), "");
  EXPECT_EQ(toString(BuildEnv::dev), "BuildEnv.dev");
  EXPECT_EQ(toString(BuildEnv::prod), "BuildEnv.prod");
}

TEST(BuildConfigCompiled, FollowsTheBuildSettingAndCapturesTheEnvironmentOnce) {
  ::setenv("ZENTRIK_NO_BROWSER", "captured", 1);
  CountingSource counting;
  counting.key = keyOf(5);
  // The variable is removed right after this call, so the "captured" expected below can only come
  // from a copy taken here. ZENTRIK_NO_BROWSER suits both builds, as production honours it too.
  const BuildConfig config = BuildConfig::compiled(counting.source());
  ::unsetenv("ZENTRIK_NO_BROWSER");

  // The expectations follow the build setting, so the test holds in either build; any text other
  // than "production" counts as development.
  const bool production = std::string(ZENTRIK_BUILD_ENV) == "production";
  EXPECT_EQ(config.env(), production ? BuildEnv::prod : BuildEnv::dev);
  EXPECT_EQ(config.isSigned(), production);
  EXPECT_EQ(config.resultsUrl(), ZENTRIK_RESULTS_URL);
  EXPECT_EQ(config.knob("ZENTRIK_NO_BROWSER"), "captured");
}

}  // namespace
}  // namespace zentrik
