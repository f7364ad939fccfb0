/*
 * Checks how benchmark records held as JSON become display text and per-device groupings. Device
 * model names are shortened, target ids turn into runtime labels, and targets that share a device
 * collapse into one unit. The unit views build on that grouping and attach the best peak and the
 * best complete overall score found among a unit's targets. Inputs are constant JSON literals, so
 * the tests share no mutable state and can run in any order.
 */
#include "suite/engines.h"

#include <gtest/gtest.h>

namespace zentrik {
namespace {

// Keeps the order of the units, so one vector comparison checks both the grouping and the display
// order.
std::vector<std::string> names(const std::vector<Unit>& units) {
  std::vector<std::string> out;
  for (const Unit& u : units) out.push_back(u.name);
  return out;
}

// Besides vendor names, trademark marks, a parenthesised suffix and generic words such as
// "Graphics" go, and runs of spaces collapse. "NVIDIA " shows the limit: the vendor word stays
// when dropping it would leave nothing.
TEST(ShortModel, DropsVendorWords) {
  struct Case {
    const char* model;
    const char* expected;
  } cases[] = {
      {"Intel(R) Arc(TM) Graphics", "Arc"},
      {"NVIDIA GeForce RTX 4090", "RTX 4090"},
      {"AMD Radeon(TM) Graphics", "Radeon"},
      {"Intel(R) AI Boost", "AI Boost"},
      {"NVIDIA ", "NVIDIA"},
      {"  Qualcomm   Adreno  X1-85  GPU ", "Adreno X1-85"},
      {"NVIDIA RTX A2000 (WDDM)", "RTX A2000"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(shortModel(c.model), c.expected) << c.model;
}

// The device kind and an optional card number are cut before the lookup, so "dml-gpu-2" is looked
// up as "dml". "dml-2" has no device kind and "cuda-gpu-" has a dash without a number, so both
// come back unchanged. An unknown provider shows its own name, and an unknown runtime shows the
// part before the colon.
TEST(RuntimeLabel, NamesTheRuntimeBehindATarget) {
  struct Case {
    const char* id;
    const char* label;
  } cases[] = {
      {"onnxruntime:dml-gpu-2", "DirectML"},
      {"onnxruntime:openvino-npu", "OpenVINO"},
      {"onnxruntime:cpu", "ONNX Runtime"},
      {"cublaslt:gpu", "cuBLASLt"},
      {"onnxruntime:newep", "newep"},
      {"onnxruntime:trt-rtx-gpu", "TensorRT"},
      {"onnxruntime:coreml-ep-npu", "ORT Core ML EP"},
      {"onnxruntime:dml-2", "dml-2"},
      {"onnxruntime:cuda-gpu-", "cuda-gpu-"},
      {"litert", "LiteRT"},
      {"mystery:x", "mystery"},
  };
  for (const Case& c : cases) EXPECT_EQ(runtimeLabel(c.id), c.label) << c.id;
}

TEST(UnitsOf, GroupsTargetsIntoNamedUnitsInDisplayOrder) {
  // The input is out of display order. The first iGPU target has an empty model, so the unit's
  // model must come from the second one, and the "tpu" role yields no unit.
  const Json targets = Json::parse(R"([
      {"id": "onnxruntime:qnn-npu", "role": "npu", "device": {"kind": "npu", "model": "Hexagon", "id": "npu0"}},
      {"id": "onnxruntime:dml-gpu", "role": "gpu", "device": {"kind": "igpu", "model": "", "id": "pci-8086"}},
      {"id": "onnxruntime:cpu", "role": "cpu", "device": {"kind": "cpu", "model": "Ryzen 9", "id": "c"}},
      {"id": "onnxruntime:openvino-gpu", "role": "gpu", "device": {"kind": "igpu", "model": "Intel(R) Arc(TM) Graphics", "id": "pci-8086"}},
      {"id": "x:y", "role": "tpu"}])");
  const std::vector<Unit> units = unitsOf(targets, false);
  // Two targets on one integrated GPU are one unit with one member.
  EXPECT_EQ(names(units), (std::vector<std::string>{"CPU", "iGPU", "NPU"}));
  EXPECT_EQ(units[0].model, "");  // a CPU unit takes no device model here
  EXPECT_EQ(units[1].kind, "igpu");
  EXPECT_EQ(units[1].model, "Arc");
  EXPECT_EQ(units[1].label(), "iGPU \u00b7 Arc");
  EXPECT_EQ(units[2].id, "npu0");

  // Card 2 is listed before card 1, yet the numbering follows the ids. The last target has no
  // device, so it becomes a plain "GPU" unit whose id is its role.
  const Json cards = Json::parse(R"([
      {"id": "onnxruntime:cuda-gpu-2", "role": "gpu", "device": {"kind": "dgpu", "model": "NVIDIA GeForce RTX 4090", "id": "pci-10de#2"}},
      {"id": "onnxruntime:cuda-gpu", "role": "gpu", "device": {"kind": "dgpu", "model": "NVIDIA GeForce RTX 4090", "id": "pci-10de#1"}},
      {"id": "cublaslt:gpu", "role": "gpu", "device": {"kind": "dgpu", "model": "NVIDIA GeForce RTX 4090", "id": "pci-10de#1"}},
      {"id": "onnxruntime:dml-gpu", "role": "gpu"}])");
  const std::vector<Unit> separate = unitsOf(cards, false);
  EXPECT_EQ(names(separate), (std::vector<std::string>{"GPU", "dGPU 1", "dGPU 2"}));
  EXPECT_EQ(separate[0].id, "gpu");
  EXPECT_EQ(separate[1].id, "pci-10de#1");
  // Grouping cuts the "#n" suffix, so "pci-10de#1" and "pci-10de#2" merge under "pci-10de". The
  // name counts distinct cards: three targets here still give ×2.
  const std::vector<Unit> grouped = unitsOf(cards, true);
  EXPECT_EQ(names(grouped), (std::vector<std::string>{"GPU", "dGPU \u00d72"}));
  EXPECT_EQ(grouped[1].id, "pci-10de");
  EXPECT_EQ(grouped[1].model, "RTX 4090");

  EXPECT_EQ(cardGroups(cards), (std::vector<std::pair<int64_t, std::string>>{{2, "RTX 4090"}}));
  EXPECT_EQ(cardGroupOf("pci-10de#12"), "pci-10de");
  EXPECT_EQ(cardGroupOf("plain"), "plain");
  // Without a model the group falls back to the name of the device kind.
  const Json unnamed =
      Json::parse(R"([{"id": "a:b", "role": "gpu", "device": {"kind": "dgpu", "id": "g#1"}}])");
  EXPECT_EQ(cardGroups(unnamed), (std::vector<std::pair<int64_t, std::string>>{{1, "dGPU"}}));
}

// Three targets share one card, and each leads in a different way: cublaslt has the highest peak
// but an incomplete overall score, cuda has a null peak but the best complete overall score, and
// dml has a large-batch peak above its normal one. The NPU's score entry is an empty object, so it
// gets no view.
const char* kRecord = R"json({
  "system": {"cpu": "AMD Ryzen 9 7950X 16-Core Processor"},
  "targets": [
    {"id": "onnxruntime:cpu", "role": "cpu", "device": {"kind": "cpu", "model": "", "id": ""}},
    {"id": "onnxruntime:dml-gpu", "role": "gpu", "device": {"kind": "dgpu", "model": "NVIDIA GeForce RTX 4090", "id": "pci-10de#1"}},
    {"id": "cublaslt:gpu", "role": "gpu", "device": {"kind": "dgpu", "model": "NVIDIA GeForce RTX 4090", "id": "pci-10de#1"}},
    {"id": "onnxruntime:cuda-gpu", "role": "gpu", "device": {"kind": "dgpu", "model": "NVIDIA GeForce RTX 4090", "id": "pci-10de#1"}},
    {"id": "onnxruntime:qnn-npu", "role": "npu", "device": {"kind": "npu", "model": "", "id": "npu0"}}],
  "scores": {
    "zentrik": {"target": "cublaslt:gpu"},
    "targets": {
      "onnxruntime:cpu": {"overall": {"tops": 1.5, "complete": true}, "peak": {"tops": 2.0}},
      "onnxruntime:dml-gpu": {"overall": {"tops": 30, "complete": true}, "peak": {"tops": 10}, "large_peak": {"tops": 12}},
      "cublaslt:gpu": {"overall": {"tops": 50, "complete": false}, "peak": {"tops": 90}},
      "onnxruntime:cuda-gpu": {"overall": {"tops": 40, "complete": true}, "peak": {"tops": null}},
      "onnxruntime:qnn-npu": {}}}})json";

TEST(UnitViews, PicksEachUnitsBestPeakAndCompleteScore) {
  const Json record = Json::parse(kRecord);
  const std::vector<UnitView> views = unitViews(record);
  ASSERT_EQ(views.size(), 2u);  // the NPU has no scores entry
  // The CPU's device model is empty, so the name comes from "system.cpu", shortened by its vendor
  // word.
  EXPECT_EQ(views[0].unit.label(), "CPU \u00b7 Ryzen 9 7950X 16-Core Processor");
  EXPECT_EQ(views[0].peak.dump(), R"({"tops":2.0,"target":"onnxruntime:cpu"})");
  const UnitView& gpu = views[1];
  EXPECT_EQ(gpu.unit.name, "dGPU");
  // Comparing the dumped text also fixes the key order and the number form, 90 rather than 90.0.
  // An incomplete overall score does not disqualify a target's peak.
  EXPECT_EQ(gpu.peak.dump(), R"({"tops":90,"target":"cublaslt:gpu"})");
  // The 50 of cublaslt is incomplete and is passed over, so 40 wins against 30.
  EXPECT_EQ(gpu.overall.dump(), R"({"tops":40,"complete":true,"target":"onnxruntime:cuda-gpu"})");
  // Paths run from the highest peak down, 90 then 12, with the one that has no value last.
  ASSERT_EQ(gpu.paths.size(), 3u);
  EXPECT_EQ(gpu.paths[0].target, "cublaslt:gpu");
  EXPECT_EQ(gpu.paths[0].runtime, "cuBLASLt");
  EXPECT_EQ(gpu.paths[1].target, "onnxruntime:dml-gpu");
  EXPECT_EQ(gpu.paths[1].tops, 12.0);  // its large-batch peak
  EXPECT_EQ(gpu.paths[2].tops, std::nullopt);

  EXPECT_EQ(headlineSource(record), "dGPU \u00b7 RTX 4090 (cuBLASLt)");
  EXPECT_TRUE(hasDevices(record));
  EXPECT_FALSE(hasDevices(Json::parse(R"({"targets": [{"id": "a"}]})")));
  EXPECT_FALSE(headlineSource(Json::parse(R"({"scores": {"zentrik": {"target": "x:y"}}})")));

  // With grouping on, the unit id is the card group, not the single card "pci-10de#1".
  const UnitsByTarget byTarget = unitByTarget(record, true);
  ASSERT_NE(findUnit(byTarget, "onnxruntime:dml-gpu"), nullptr);
  EXPECT_EQ(findUnit(byTarget, "onnxruntime:dml-gpu")->id, "pci-10de");
}

// Neither target names a device, so both fall into one GPU unit with a tied peak of 5; the order
// in the record decides.
TEST(UnitViews, EqualPeaksKeepTheFirstTarget) {
  const Json record = Json::parse(R"({"targets": [
      {"id": "a:gpu", "role": "gpu"}, {"id": "b:gpu", "role": "gpu"}],
    "scores": {"targets": {"a:gpu": {"peak": {"tops": 5}}, "b:gpu": {"peak": {"tops": 5}}}}})");
  EXPECT_EQ(unitViews(record)[0].peak["target"], "a:gpu");
}

// On a tie the normal peak stays and no tier is added. A null peak counts as absent, so even a
// large peak of 1 wins over it, and a peak that is not an object gives an empty result instead of
// an error.
TEST(EnginePeak, TakesTheLargeBatchPeakOnlyWhenItIsHigher) {
  struct Case {
    const char* entry;
    const char* expected;
  } cases[] = {
      {R"({"peak": {"tops": 10}, "large_peak": {"tops": 12}})", R"({"tops":12,"tier":"large"})"},
      {R"({"peak": {"tops": 10}, "large_peak": {"tops": 10}})", R"({"tops":10})"},
      {R"({"peak": {"tops": null}, "large_peak": {"tops": 1}})", R"({"tops":1,"tier":"large"})"},
      {R"({"large_peak": {"tops": null}})", R"({})"},
      {R"({"peak": 3})", R"({})"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(enginePeak(Json::parse(c.entry)).dump(), c.expected) << c.entry;
}

}  // namespace
}  // namespace zentrik
