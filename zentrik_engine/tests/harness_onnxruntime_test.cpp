// measure() with the real ONNX Runtime backend library of this build on the small workload pack:
// one variant of every workload, so that every output kind the pack has (peak chains, image
// classifiers, segmentation, token embeddings, language-model logits) goes through the cold
// run, the library's timed loop, the fidelity against the pack's references, the evaluation set
// and the gates.
#include <algorithm>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/errors.h"
#include "measure/harness.h"
#include "measure/measure_config.h"
#include "ort_pack_fixture.h"
#include "suite/suite.h"
#include "statistics_keys.h"

namespace zentrik {
namespace {

using testing::keysOf;
using testing::statisticsKeys;

class HarnessOverOnnxRuntime : public testing::OrtPackTest {
 protected:
  // The workload's float32 ONNX model, else its first ONNX model.
  static const Variant& variantOf(const Workload& workload) {
    const Variant* first = nullptr;
    for (const Variant& v : workload.variants) {
      if (v.format != "onnx") continue;
      if (v.precision == "fp32") return v;
      if (!first) first = &v;
    }
    if (!first) throw std::runtime_error("no onnx variant of " + workload.id);
    return *first;
  }
};

TEST_F(HarnessOverOnnxRuntime, EveryWorkloadOfTheSmallPack) {
  MeasureConfig config;
  config.minSeconds = 0;
  config.minIters = 10;  // iteration 8 is kept for the timed check
  config.maxIters = 40;
  config.warmupIters = 1;
  config.probes = "none";
  config.eval = true;
  config.rotateK = 2;
  std::vector<std::string> kinds;
  for (const WorkloadRef& workload : suite_.workloads) {
    if (workload->tier == "large") continue;  // the same chain as the other peak tests, larger
    const Variant& variant = variantOf(*workload);
    SCOPED_TRACE(variant.id);
    const Measurement m = measure(*backend_, *cpu_, *workload, variant, config, {});
    const Json& s = m.stats;
    ASSERT_EQ(keysOf(s), statisticsKeys(false, false)) << s.dump();
    EXPECT_GE(s["iterations"].get<int64_t>(), 10);
    EXPECT_GT(s["ips"].get<double>(), 0);
    EXPECT_GT(s["load_s"].get<double>(), 0);
    EXPECT_GT(s["cold_ms"].get<double>(), 0);
    EXPECT_TRUE(s["timer"].is_string());
    // The references were computed independently in float64: a float32 model meets them.
    ASSERT_TRUE(s["fidelity_db"].is_number()) << s.dump();
    EXPECT_GT(s["fidelity_db"].get<double>(), variant.precision == "fp32" ? 40.0 : 20.0);
    EXPECT_GT(s["fidelity_cos"].get<double>(), 0.99);
    EXPECT_EQ(s["gate_pass"], true) << s["eval"].dump() << " " << s["gate_margin"].dump();
    if (workload->eval) {
      ASSERT_TRUE(s["eval"].is_object()) << s.dump();
      EXPECT_EQ(s["eval"]["n"], workload->eval->n);
      EXPECT_EQ(s["timed_check"], true);
      EXPECT_TRUE(s["gate_margin"].is_object());
      EXPECT_GT(s["check_s"].get<double>(), 0);
    } else {
      EXPECT_TRUE(s["eval"].is_null());
      EXPECT_TRUE(s["timed_check"].is_null());
    }
    if (workload->flops) {
      EXPECT_DOUBLE_EQ(s["gflops"].get<double>(), *workload->flops / 1e9);
    }
    // The cold run's outputs come back beside the statistics, one per model output.
    ASSERT_TRUE(m.rawOutput.has_value());
    for (const std::string& output : variant.outputs)
      EXPECT_TRUE(m.rawOutput->contains(output)) << output;
    kinds.push_back(workload->outputKind);
  }
  for (const char* kind : {"dense", "logits", "lm_logits"})
    EXPECT_NE(std::find(kinds.begin(), kinds.end(), kind), kinds.end()) << kind;
}

TEST_F(HarnessOverOnnxRuntime, StandardProbesRunOnTheRealLibrary) {
  const Workload& workload = *suite_.get("mobilenet_v3");
  MeasureConfig config;
  config.minSeconds = 0.1;
  config.minIters = 5;
  config.maxIters = 200;
  config.warmupIters = 2;
  config.probes = "standard";
  config.eval = false;
  config.rotateK = 1;
  const Json s = measure(*backend_, *cpu_, workload, variantOf(workload), config, {}).stats;
  ASSERT_EQ(keysOf(s), statisticsKeys(false, true)) << s.dump();
  EXPECT_GT(s["probe_ips"].get<double>(), 0);
  EXPECT_GT(s["par_ips"].get<double>(), 0);
  EXPECT_GT(s["parallel_x"].get<double>(), 0);
  EXPECT_GE(s["probe_s"].get<double>(), 0.25);
  // The CPU is not an NPU: no wake curve and no deep probes.
  for (const char* key : {"wake_ms", "wake_curve", "contention_x", "reload_s", "auto_ips"})
    EXPECT_TRUE(s[key].is_null()) << key;
  EXPECT_TRUE(s["gate_pass"].is_null());  // evaluation off
}

}  // namespace
}  // namespace zentrik
