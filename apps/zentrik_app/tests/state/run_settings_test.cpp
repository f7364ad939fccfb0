// The run configuration of a press: full or quick from the settings, and the development knobs
// that a production build never reads.
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/build_config.h"
#include "json/json.h"
#include "state/run/run_settings.h"

namespace zentrik {
namespace {

// The address is under the reserved .invalid domain, which never resolves to a real host. The
// knobs come in as a map, so a case states its own instead of setting environment variables of the
// test process.
BuildConfig buildOf(BuildEnv env, std::map<std::string, std::string> knobs) {
  return BuildConfig(env, "https://results.invalid/v1/submissions", std::move(knobs));
}

// With empty settings and no knobs, what is checked here comes from neither source. The fields
// that do vary with them, such as the minimum seconds and iterations, are left to the table test
// below.
TEST(RunConfigFor, TheFixedFieldsOfEveryRun) {
  const RunConfig c = runConfigFor(Json::object(), buildOf(BuildEnv::dev, {}));
  // An unset list is not an empty one: for backends it means no restriction, as the row " , ," in
  // the table below shows.
  EXPECT_EQ(c.backends, std::nullopt);
  EXPECT_EQ(c.workloads, std::nullopt);
  EXPECT_EQ(c.targets, std::nullopt);
  EXPECT_EQ(c.variants, std::nullopt);
  // Vectors compare element by element, so the order of the roles is checked too.
  EXPECT_EQ(c.roles, (std::vector<std::string>{"cpu", "gpu", "npu"}));
  EXPECT_EQ(c.measure.maxIters, 20000);
  EXPECT_EQ(c.measure.probes, "none");
  EXPECT_TRUE(c.measure.eval);
  EXPECT_EQ(c.measure.rotateK, 8);
  EXPECT_FALSE(c.measure.prepareOnly);
  EXPECT_EQ(c.isolation, "process");
  EXPECT_EQ(c.repeats, 5);
  // This is the time for the repeats, a separate field from measure.minSeconds, which
  // ZENTRIK_SECONDS replaces.
  EXPECT_EQ(c.repeatSeconds, 2.0);
  EXPECT_EQ(c.networkSeconds, 1.0);
  EXPECT_FALSE(c.includeKnownCrashes);
  EXPECT_EQ(c.mode, "benchmark");
  EXPECT_EQ(c.ladder, "all");
  EXPECT_FALSE(c.largePeak);
  // The map form reads back the same: the configuration is one the runner takes.
  EXPECT_EQ(RunConfig::fromJson(c.toJson()).toJson(), c.toJson());
}

TEST(RunConfigFor, SettingsAndKnobs) {
  using Knobs = std::map<std::string, std::string>;
  using Names = std::optional<std::vector<std::string>>;
  // Rows fill this struct by position, so a new or moved field means changing every row. Swapping
  // neighbours of one type, such as extras and peak, would still compile and only change what is
  // expected.
  struct Case {
    const char* name;
    Json settings;
    BuildEnv env;
    Knobs knobs;
    bool quick;
    // Expected measure.minSeconds: 2.0 for a full run and 1.0 for a quick one, unless a dev build
    // has a usable ZENTRIK_SECONDS.
    double seconds;
    // Iteration counts follow quick alone: 30 and 10 warmup for a full run, 10 and 3 for a quick
    // one. Quick with ZENTRIK_SECONDS=5 runs for 5.0 seconds but keeps 10 and 3.
    int64_t minIters;
    int64_t warmup;
    // Either the setting or the knob turns extras on.
    bool extras;
    // Peak is on by default; the one row that expects it off is a dev build with ZENTRIK_PEAK=0.
    bool peak;
    // The knob " onnxruntime , ,cublaslt," gives two names in their written order, while " , ,"
    // leaves no name and so expects an unset list.
    Names backends;
  };
  const Json none = Json::object();
  // The production row sets five knobs that would each change a dev run, yet expects the plain
  // full run: 2.0 seconds, 30 and 10 iterations, no extras, peak on, no backend list. The last row
  // shows that settings still count there.
  const std::vector<Case> cases = {
      {"a full run", none, BuildEnv::dev, {}, false, 2.0, 30, 10, false, true, std::nullopt},
      {"the quick setting",
       {{"quick", true}},
       BuildEnv::dev,
       {},
       true,
       1.0,
       10,
       3,
       false,
       true,
       std::nullopt},
      {"a quick setting that is a text is off",
       {{"quick", "true"}},
       BuildEnv::dev,
       {},
       false,
       2.0,
       30,
       10,
       false,
       true,
       std::nullopt},
      {"the quick knob",
       none,
       BuildEnv::dev,
       {{"ZENTRIK_QUICK", "1"}},
       true,
       1.0,
       10,
       3,
       false,
       true,
       std::nullopt},
      {"the quick knob other than 1",
       none,
       BuildEnv::dev,
       {{"ZENTRIK_QUICK", "yes"}},
       false,
       2.0,
       30,
       10,
       false,
       true,
       std::nullopt},
      {"seconds replace a full run's",
       none,
       BuildEnv::dev,
       {{"ZENTRIK_SECONDS", "0.25"}},
       false,
       0.25,
       30,
       10,
       false,
       true,
       std::nullopt},
      {"seconds replace a quick run's",
       {{"quick", true}},
       BuildEnv::dev,
       {{"ZENTRIK_SECONDS", "5"}},
       true,
       5.0,
       10,
       3,
       false,
       true,
       std::nullopt},
      {"seconds of 0, below, not a number or not finite are ignored",
       none,
       BuildEnv::dev,
       {{"ZENTRIK_SECONDS", "0"}},
       false,
       2.0,
       30,
       10,
       false,
       true,
       std::nullopt},
      {"negative seconds",
       none,
       BuildEnv::dev,
       {{"ZENTRIK_SECONDS", "-1"}},
       false,
       2.0,
       30,
       10,
       false,
       true,
       std::nullopt},
      {"seconds that are text",
       none,
       BuildEnv::dev,
       {{"ZENTRIK_SECONDS", "2s"}},
       false,
       2.0,
       30,
       10,
       false,
       true,
       std::nullopt},
      {"infinite seconds",
       none,
       BuildEnv::dev,
       {{"ZENTRIK_SECONDS", "inf"}},
       false,
       2.0,
       30,
       10,
       false,
       true,
       std::nullopt},
      {"backends split, trimmed, empty names dropped",
       none,
       BuildEnv::dev,
       {{"ZENTRIK_BACKENDS", " onnxruntime , ,cublaslt,"}},
       false,
       2.0,
       30,
       10,
       false,
       true,
       std::vector<std::string>{"onnxruntime", "cublaslt"}},
      {"backends without a name are all backends",
       none,
       BuildEnv::dev,
       {{"ZENTRIK_BACKENDS", " , ,"}},
       false,
       2.0,
       30,
       10,
       false,
       true,
       std::nullopt},
      {"the extras setting",
       {{"extras", true}},
       BuildEnv::dev,
       {},
       false,
       2.0,
       30,
       10,
       true,
       true,
       std::nullopt},
      {"the extras knob",
       none,
       BuildEnv::dev,
       {{"ZENTRIK_EXTRAS", "1"}},
       false,
       2.0,
       30,
       10,
       true,
       true,
       std::nullopt},
      {"the peak knob 0",
       none,
       BuildEnv::dev,
       {{"ZENTRIK_PEAK", "0"}},
       false,
       2.0,
       30,
       10,
       false,
       false,
       std::nullopt},
      {"the peak knob 1",
       none,
       BuildEnv::dev,
       {{"ZENTRIK_PEAK", "1"}},
       false,
       2.0,
       30,
       10,
       false,
       true,
       std::nullopt},
      {"a production build reads no knob",
       none,
       BuildEnv::prod,
       {{"ZENTRIK_QUICK", "1"},
        {"ZENTRIK_SECONDS", "0.5"},
        {"ZENTRIK_BACKENDS", "onnxruntime"},
        {"ZENTRIK_EXTRAS", "1"},
        {"ZENTRIK_PEAK", "0"}},
       false,
       2.0,
       30,
       10,
       false,
       true,
       std::nullopt},
      {"a production build takes the settings",
       {{"quick", true}, {"extras", true}},
       BuildEnv::prod,
       {{"ZENTRIK_QUICK", "1"}},
       true,
       1.0,
       10,
       3,
       true,
       true,
       std::nullopt},
  };
  for (const Case& c : cases) {
    // Names the row in a failure message, since all rows share the same expectations. The EXPECT
    // checks don't stop the loop, so one failing row doesn't hide the next.
    SCOPED_TRACE(c.name);
    const RunConfig config = runConfigFor(c.settings, buildOf(c.env, c.knobs));
    EXPECT_EQ(config.quick, c.quick);
    // Exact comparison of doubles works because the expected values, such as 0.25 and 2.0, have
    // exact binary forms. A row with 0.1 would depend on how the text is parsed.
    EXPECT_EQ(config.measure.minSeconds, c.seconds);
    EXPECT_EQ(config.measure.minIters, c.minIters);
    EXPECT_EQ(config.measure.warmupIters, c.warmup);
    EXPECT_EQ(config.extras, c.extras);
    EXPECT_EQ(config.peak, c.peak);
    // An unset optional differs from one holding an empty vector, so returning an empty list for "
    // , ," would fail here.
    EXPECT_EQ(config.backends, c.backends);
  }
}

}  // namespace
}  // namespace zentrik
