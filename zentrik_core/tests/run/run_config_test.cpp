/*
 * Pins the JSON forms of the measuring and run configurations and of a single step. Configurations
 * are read with fromJson, changed through copyWith or directly, and written back with toJson,
 * while wrong types must end in a TypeError. The describe and describePeak tests load a suite from
 * a pack written to a temporary folder, as the summary draws on the suite's peak workloads.
 * Results are often compared as dumped text, so key order and the written form of numbers are part
 * of what is fixed here.
 */
#include "run/run_config.h"

#include <gtest/gtest.h>

#include "statistics_keys.h"

#include "suite/backend.h"
#include "base/errors.h"
#include "listed_backend.h"
#include "measure/measure_config.h"
#include "pack_fixture.h"
#include "run/step.h"
#include "test_support.h"

namespace zentrik {
namespace {

using testing::keysOf;

// min_seconds is written as the integer 2 on purpose: the tests expect it back as the real 2.0.
// Several tests parse this text afresh and change one key, so a new required key must be added
// here as well.
const char* kCfg = R"({"min_seconds": 2, "min_iters": 30, "max_iters": 20000, "warmup_iters": 10,
                       "probes": "standard", "eval": true, "rotate_k": 8})";

TEST(MeasureConfig, JsonRoundTripKeepsPrepareOnlyOptional) {
  MeasureConfig m = MeasureConfig::fromJson(Json::parse(kCfg));
  EXPECT_EQ(m.minSeconds, 2.0);
  EXPECT_FALSE(m.prepareOnly);
  EXPECT_EQ(
      m.toJson().dump(),
      R"({"min_seconds":2.0,"min_iters":30,"max_iters":20000,"warmup_iters":10,"probes":"standard","eval":true,"rotate_k":8})");
  // prepare_only is left out of the JSON while false, as the dump above shows, and comes last when
  // true.
  MeasureConfig prep = m.copyWith({.prepareOnly = true});
  EXPECT_EQ(keysOf(prep.toJson()).back(), "prepare_only");
  EXPECT_EQ(MeasureConfig::fromJson(prep.toJson()), prep);
  // Unlike the other keys, prepare_only doesn't throw on a wrong type: whatever isn't the JSON
  // value true reads as false.
  for (const char* value : {"1", "\"true\"", "null", "false"}) {
    Json map = Json::parse(kCfg);
    map["prepare_only"] = Json::parse(value);
    EXPECT_FALSE(MeasureConfig::fromJson(map).prepareOnly) << value;
  }
}

// The number checks are one-sided: an integer is fine where a real is wanted, but min_iters
// refuses 30.0 although its value is whole. Null isn't accepted in place of warmup_iters.
TEST(MeasureConfig, RefusesMissingOrMistypedKeys) {
  struct Case {
    const char* key;
    const char* value;  // nullptr removes the key
  } cases[] = {{"min_seconds", nullptr}, {"min_seconds", "\"2\""}, {"min_iters", "30.0"},
               {"max_iters", "true"},    {"probes", "1"},          {"eval", "1"},
               {"rotate_k", nullptr},    {"warmup_iters", "null"}};
  for (const Case& c : cases) {
    Json map = Json::parse(kCfg);
    if (c.value == nullptr)
      map.erase(c.key);
    else
      map[c.key] = Json::parse(c.value);
    EXPECT_THROW(MeasureConfig::fromJson(map), TypeError) << c.key;
  }
}

TEST(MeasureConfig, CopyWithReplacesOnlyWhatIsGiven) {
  MeasureConfig m = MeasureConfig::fromJson(Json::parse(kCfg));
  MeasureConfig five = m.copyWith({.minSeconds = 5.0});
  MeasureConfig expected = m;
  expected.minSeconds = 5.0;
  EXPECT_EQ(five, expected);
  // Designated initialisers have to follow the declaration order of the fields, so a field added
  // to this list must go in at its own place.
  MeasureConfig all = m.copyWith({.eval = false,
                                  .minIters = 1,
                                  .minSeconds = 0.5,
                                  .prepareOnly = true,
                                  .probes = "none",
                                  .warmupIters = 0});
  // maxIters and rotateK aren't named in the call above, so they keep the values from kCfg.
  EXPECT_EQ(all.maxIters, 20000);
  EXPECT_EQ(all.rotateK, 8);
  EXPECT_EQ(all.probes, "none");
  EXPECT_EQ(all.minIters, 1);
}

// Sets each optional key, with kCfg spliced in as the measure object. Tests remove or replace keys
// in their own copy, since every call parses the text again.
Json fullConfig() {
  return Json::parse(
      std::string(
          R"({"backends": ["onnxruntime"], "workloads": null, "roles": ["cpu", "gpu", "npu"],
      "targets": null, "measure": )") +
      kCfg + R"(, "quick": false, "isolation": "process",
      "extras": true, "repeats": 5, "repeat_seconds": 2, "network_seconds": 1.0, "peak": true,
      "include_known_crashes": false, "variants": ["onnxruntime:cpu@net.fp32"], "mode": "benchmark",
      "ladder": "default", "large_peak": true})");
}

TEST(RunConfig, RoundTripsThroughItsJson) {
  const RunConfig c = RunConfig::fromJson(fullConfig());
  EXPECT_EQ(c.backends, (std::vector<std::string>{"onnxruntime"}));
  // A null list reads as an empty optional, which toJson writes as null again.
  EXPECT_FALSE(c.workloads);
  EXPECT_EQ(c.repeatSeconds, 2.0);
  EXPECT_TRUE(c.largePeak);
  Json expected = fullConfig();
  // Seconds given as integers come back as reals, so the expected text needs 2.0 at both places
  // before the dumps can match.
  expected["repeat_seconds"] = 2.0;
  expected["measure"]["min_seconds"] = 2.0;
  EXPECT_EQ(c.toJson().dump(), expected.dump());
  const RunConfig back = RunConfig::fromJson(c.toJson());
  EXPECT_EQ(back.toJson(), c.toJson());
  EXPECT_FALSE(back.diagnostics());
}

// An absent ladder reads as "all", whereas "default" in fullConfig is an ordinary explicit value;
// the two must not be mixed up.
TEST(RunConfig, DefaultsAndRefusals) {
  Json lean = fullConfig();
  for (const char* key :
       {"network_seconds", "mode", "ladder", "large_peak", "backends", "variants"})
    lean.erase(key);
  const RunConfig c = RunConfig::fromJson(lean);
  EXPECT_EQ(c.networkSeconds, 2.0);
  EXPECT_EQ(c.mode, "benchmark");
  EXPECT_EQ(c.ladder, "all");
  EXPECT_FALSE(c.largePeak);
  EXPECT_FALSE(c.backends);
  // For these two keys null is accepted like a missing key. The quick key below has no such
  // default and refuses null.
  lean["mode"] = nullptr;
  lean["network_seconds"] = nullptr;
  EXPECT_EQ(RunConfig::fromJson(lean).networkSeconds, 2.0);

  // List elements are checked too: [1] fails for backends because its element isn't text. A null
  // value pointer means that the key is removed, so roles is shown to be required.
  struct Case {
    const char* key;
    const char* value;
  } cases[] = {{"roles", nullptr},  {"quick", "null"},           {"quick", "0"},
               {"repeats", "5.0"},  {"isolation", "1"},          {"measure", "[]"},
               {"backends", "[1]"}, {"repeat_seconds", "\"2\""}, {"mode", "3"}};
  for (const Case& k : cases) {
    Json map = fullConfig();
    if (k.value == nullptr)
      map.erase(k.key);
    else
      map[k.key] = Json::parse(k.value);
    EXPECT_THROW(RunConfig::fromJson(map), TypeError) << k.key << " " << (k.value ? k.value : "");
  }
}

// Takes min_seconds, min_iters and probes up from the measure object to the top level and replaces
// the peak flag with the description of the suite's peak workloads.
TEST(RunConfig, DescribeSummarisesForTheRecord) {
  testing::TempDir tmp;
  testing::writeFixturePack(tmp.path());
  const Suite suite = loadSuite(tmp.path());
  RunConfig c = RunConfig::fromJson(fullConfig());
  EXPECT_EQ(
      c.describe(suite).dump(),
      R"({"quick":false,"min_seconds":2.0,"min_iters":30,"probes":"standard","roles":["cpu","gpu","npu"],)"
      R"("extras":true,"repeats":5,"repeat_seconds":2.0,"network_seconds":1.0,)"
      R"("peak":{"version":"p1","shapes":[[512,2048,8]],"formats":{"cublaslt":["fp16"]}},)"
      R"("isolation":"process","mode":"benchmark","variants":["onnxruntime:cpu@net.fp32"],)"
      R"("ladder":"default","large_peak":true})");
  // Two ways of saying "off" are kept apart: peak stays as a key with null, while ladder at "all",
  // large_peak at false and unset variants leave no key at all.
  c.peak = false;
  c.ladder = "all";
  c.largePeak = false;
  c.variants.reset();
  const Json plain = c.describe(suite);
  EXPECT_TRUE(plain["peak"].is_null());
  EXPECT_FALSE(plain.contains("ladder") || plain.contains("large_peak") ||
               plain.contains("variants"));
}

// The large-tier workload adds neither shape nor format, and a workload without a tier counts as
// standard. Formats are merged over workloads in order of first appearance, with each precision
// once: fp16 from p1a and p2a gives one entry, then fp32 and a8w8 follow. A workload without a
// shape still holds its place with null.
TEST(RunConfig, DescribePeakCollectsFormatsOfStandardTierPeaks) {
  testing::TempDir tmp;
  testing::writeBytes(tmp.file("manifest.json"), R"({"workloads": [
      {"id": "big", "kind": "peak", "tier": "large", "inputs": "i", "shape": [1],
       "variants": [{"id": "b", "format": "onnx", "precision": "fp32", "path": "m"}]},
      {"id": "p1", "kind": "peak", "inputs": "i",
       "variants": [{"id": "p1a", "format": "onnx", "precision": "fp16", "path": "m"},
                    {"id": "p1b", "format": "cublaslt", "precision": "fp8", "path": "m"},
                    {"id": "p1c", "format": "onnx", "precision": "fp32", "path": "m"}]},
      {"id": "p2", "kind": "peak", "inputs": "i", "shape": [2, 3],
       "variants": [{"id": "p2a", "format": "onnx", "precision": "fp16", "path": "m"},
                    {"id": "p2b", "format": "onnx", "precision": "a8w8", "path": "m"}]}]})");
  EXPECT_EQ(
      describePeak(loadSuite(tmp.path())).dump(),
      R"({"version":null,"shapes":[null,[2,3]],"formats":{"onnx":["fp16","fp32","a8w8"],"cublaslt":["fp8"]}})");
  // With only a large-tier peak left, the lists are empty but the keys remain.
  testing::writeBytes(tmp.file("manifest.json"), R"({"workloads": [
      {"id": "big", "kind": "peak", "tier": "large", "inputs": "i",
       "variants": [{"id": "b", "format": "onnx", "precision": "fp32", "path": "m"}]}]})");
  EXPECT_EQ(describePeak(loadSuite(tmp.path())).dump(),
            R"({"version":null,"shapes":[],"formats":{}})");
}

TEST(Step, MapFormHasTheKeyFirstThenTheDisplayFields) {
  testing::TempDir tmp;
  testing::writeFixturePack(tmp.path());
  const Suite suite = loadSuite(tmp.path());
  Step step{suite.get("net"),
            std::make_shared<testing::ListedBackend>("onnxruntime", std::vector<Target>{}),
            testing::makeTarget("onnxruntime", "cpu", "cpu", {"fp32"}),
            suite.get("net")->variants[0]};
  step.target.name = "CPU";
  step.target.device = {"cpu", "Ryzen", "cpu-0"};
  step.repeats = 5;
  step.minRepeats = 2;
  step.attempt = 3;
  // The key has repeats but neither attempt nor min_repeats, so two attempts at the same step
  // share one key.
  EXPECT_EQ(
      step.key().dump(),
      R"({"workload":"net","backend":"onnxruntime","target":"onnxruntime:cpu","variant_id":"net.fp32","repeats":5})");
  EXPECT_EQ(
      step.toJson().dump(),
      R"({"workload":"net","backend":"onnxruntime","target":"onnxruntime:cpu","variant_id":"net.fp32",)"
      R"("repeats":5,"workload_name":"Net","kind":"network","target_name":"CPU","role":"cpu","unit":"cpu",)"
      R"("device":{"kind":"cpu","model":"Ryzen","id":"cpu-0"},"precision":"fp32","attempt":3,)"
      R"("min_repeats":2,)"
      "\"label\":\"Net \u00b7 CPU \u00b7 fp32\"}");
  // An integrated GPU is shown under the unit "gpu", not under its device kind "igpu".
  step.target.role = "gpu";
  step.target.device = {"igpu", "", ""};
  EXPECT_EQ(step.toJson()["unit"], "gpu");
}

}  // namespace
}  // namespace zentrik
