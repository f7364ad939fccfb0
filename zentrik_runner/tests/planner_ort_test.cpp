// discover and plan over the real ONNX Runtime library of this build and the small pack it
// generates: the quick and the full CPU plan.
#include <gtest/gtest.h>

#include <filesystem>

#include "base/build_config.h"
#include "ort_backend.h"
#include "plan_fixture.h"
#include "planner.h"

namespace zentrik {
namespace {

// Plans for the CPU only, with the real library, so the expected lines do not depend on the GPUs
// of the machine. Tests may replace suite_ before they call cpuPlan, which plans whatever suite is
// loaded then.
class OrtPlanTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string file = std::string(ZENTRIK_BINARY_DIR) + "/bin/libzentrik_ort.so";
    // A build without the library skips these tests, but once the library is there a missing pack
    // is a failure, not a skip.
    if (!std::filesystem::exists(file)) GTEST_SKIP() << "this build has no ONNX Runtime library";
    const std::string pack = std::string(ZENTRIK_BINARY_DIR) + "/packs/small";
    ASSERT_TRUE(std::filesystem::exists(pack + "/manifest.json")) << "no small pack";
    library_ = NativeLibrary::load(file);
    ASSERT_TRUE(library_);
    const BuildConfig build(BuildEnv::dev, "https://results.invalid/v1/submissions", {});
    backend_ = ortBackendFrom(*library_, &build, data_.path(), {});
    ASSERT_TRUE(backend_);
    suite_ = loadSuite(pack);
  }

  // Overrides the caller's roles with "cpu", then runs discovery and planning in that order, since
  // the plan is made from the discovered pairs. The expectations on discovery do not abort, so the
  // plan lines are still compared after one fails. The steps stay in steps_ for checks that the
  // text lines cannot make, until the next call replaces them.
  std::vector<std::string> cpuPlan(const RunConfig& config) {
    config_ = config;
    config_.roles = {"cpu"};
    const Discovery found = discover(config_, {backend_});
    EXPECT_EQ(found.available.size(), 1u);
    EXPECT_TRUE(found.notes.empty());
    EXPECT_EQ(found.pairs.size(), 1u);
    steps_ = plan(config_, suite_, found.pairs);
    return testing::planLines(steps_);
  }

  testing::TempDir data_;
  // Members are destroyed in reverse order, so the fixture lets go of its steps and backend before
  // the library, and of the data directory last.
  std::optional<NativeLibrary> library_;
  std::shared_ptr<Backend> backend_;
  Suite suite_;
  RunConfig config_;
  std::vector<Step> steps_;
};

// The CPU target runs fp32 and a8w8 of the pack's precisions; the large-batch peak needs a
// discrete GPU, and unscored networks need extras.
std::vector<std::string> cpuLines(const std::string& peak, const std::string& network) {
  // The order matters, as the vectors are compared element by element: four peak lines, then six
  // network lines. This puts mobilenet_v3 at index 4, which FullCpuPlan relies on.
  return {
      "peak_2048x2048x4 onnxruntime:cpu peak_2048x2048x4.onnx.fp32 " + peak,
      "peak_2048x2048x4 onnxruntime:cpu peak_2048x2048x4.onnx.a8w8 " + peak,
      "peak_512x2048x8 onnxruntime:cpu peak_512x2048x8.onnx.fp32 " + peak,
      "peak_512x2048x8 onnxruntime:cpu peak_512x2048x8.onnx.a8w8 " + peak,
      "mobilenet_v3 onnxruntime:cpu mobilenet_v3.onnx.fp32 " + network,
      "resnet50 onnxruntime:cpu resnet50.onnx.fp32 " + network,
      "resnet50 onnxruntime:cpu resnet50.onnx.a8w8 " + network,
      "deeplabv3 onnxruntime:cpu deeplabv3.onnx.fp32 " + network,
      "granite_30m onnxruntime:cpu granite_30m.onnx.fp32 " + network,
      "granite_30m onnxruntime:cpu granite_30m.onnx.a8w8 " + network,
  };
}

TEST_F(OrtPlanTest, QuickCpuPlan) {
  RunConfig config = testing::appConfig();
  config.quick = true;
  // Quick mode overrides the configured 5 repeats: peaks and networks both get a single attempt.
  EXPECT_EQ(cpuPlan(config), cpuLines("1/1", "1/1"));
}

TEST_F(OrtPlanTest, FullCpuPlan) {
  // The configured 5 repeats become 5 with a minimum of 3 for networks, and 9 with a minimum of 5
  // for peaks.
  EXPECT_EQ(cpuPlan(testing::appConfig()), cpuLines("9/5", "5/3"));
  ASSERT_EQ(steps_.size(), 10u);
  // The workload name and the device are taken from the step itself, because they come from the
  // pack and the machine. For these two the check covers only where they appear, including the
  // name's place in the label, not their values.
  EXPECT_EQ(steps_[4].toJson(), Json::parse(R"J({
    "workload": "mobilenet_v3", "backend": "onnxruntime", "target": "onnxruntime:cpu",
    "variant_id": "mobilenet_v3.onnx.fp32", "repeats": 5,
    "workload_name": ")J" + steps_[4].workload->name + R"J(", "kind": "network",
    "target_name": "CPU (ONNX Runtime)", "role": "cpu", "unit": "cpu",
    "device": )J" + steps_[4].target.device.toJson().dump() + R"J(,
    "precision": "fp32", "attempt": 1, "min_repeats": 3,
    "label": ")J" + steps_[4].workload->name + R"J( \u00b7 CPU (ONNX Runtime) \u00b7 fp32"})J"));
  for (const Step& step : steps_) {
    EXPECT_EQ(step.attempt, 1);
    EXPECT_EQ(step.backend, backend_);
  }
  // With extras the unscored networks join, once each.
  RunConfig extras = testing::appConfig();
  extras.extras = true;
  // This call replaces steps_, so the checks on the first plan have to come before it.
  const std::vector<std::string> lines = cpuPlan(extras);
  std::vector<std::string> expected = cpuLines("9/5", "5/3");
  // The extra networks follow the ten scored lines and get one attempt each even in the full plan,
  // giving 18 lines in all.
  for (const char* line : {"granite_125m onnxruntime:cpu granite_125m.onnx.fp32 1/1",
                           "granite_125m onnxruntime:cpu granite_125m.onnx.w8 1/1",
                           "granite_125m onnxruntime:cpu granite_125m.onnx.w4 1/1",
                           "llm_prefill onnxruntime:cpu llm_prefill.onnx.w8 1/1",
                           "llm_prefill onnxruntime:cpu llm_prefill.onnx.w4 1/1",
                           "llm_decode onnxruntime:cpu llm_decode.onnx.w8 1/1",
                           "llm_decode onnxruntime:cpu llm_decode.onnx.w4 1/1",
                           "bert_base onnxruntime:cpu bert_base.onnx.fp32 1/1"})
    expected.push_back(line);
  EXPECT_EQ(lines, expected);
}

TEST_F(OrtPlanTest, PackWithoutModelFilesGivesNoStep) {
  testing::TempDir copy;
  // Only the manifest is copied, so the suite loads but its variants have no model files.
  // Discovery still finds its one CPU target, which means the empty plan comes from the missing
  // files.
  std::filesystem::copy_file(suite_.dir + "/manifest.json", copy.file("manifest.json"));
  suite_ = loadSuite(copy.path());
  EXPECT_TRUE(cpuPlan(testing::appConfig()).empty());
  // The availability recorded by a loading policy counts instead of the files.
  suite_ = loadSuite(copy.path(), [](const Json&, const Json& variant) -> std::optional<bool> {
    // Answers for each variant by precision alone. The a8w8 variants drop out, leaving one fp32
    // line for each of the six scored workloads; granite_125m and bert_base have fp32 too but stay
    // out because extras are off.
    return variant.at("precision") == "fp32";
  });
  EXPECT_EQ(cpuPlan(testing::appConfig()),
            (std::vector<std::string>{
                "peak_2048x2048x4 onnxruntime:cpu peak_2048x2048x4.onnx.fp32 9/5",
                "peak_512x2048x8 onnxruntime:cpu peak_512x2048x8.onnx.fp32 9/5",
                "mobilenet_v3 onnxruntime:cpu mobilenet_v3.onnx.fp32 5/3",
                "resnet50 onnxruntime:cpu resnet50.onnx.fp32 5/3",
                "deeplabv3 onnxruntime:cpu deeplabv3.onnx.fp32 5/3",
                "granite_30m onnxruntime:cpu granite_30m.onnx.fp32 5/3",
            }));
}

}  // namespace
}  // namespace zentrik
