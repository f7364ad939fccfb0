// The pure helpers behind the home screen: chart rows and units of a plan, candidate texts, short
// target names and short dates.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "run_maps.h"
#include "state/home/home_helpers.h"

namespace zentrik {
namespace {

using testing::stepMap;

// One text per unit, such as "cpu/cpu/CPU", lets a single comparison check id, kind, name and
// order. The model is left out and needs a check of its own.
std::vector<std::string> unitIds(const std::vector<Unit>& units) {
  std::vector<std::string> ids;
  for (const Unit& unit : units) ids.push_back(unit.id + "/" + unit.kind + "/" + unit.name);
  return ids;
}

TEST(RowsFromSteps, PeakFirstThenEachWorkloadOnceUnderItsDisplayName) {
  // Without a display name the row falls back to the workload's id, here "yolo".
  Json unnamed = stepMap("yolo", "", "onnxruntime:cpu", "cpu");
  unnamed["workload_name"] = nullptr;
  // A workload id that is a number and not a text gives no row, though the step has a display
  // name.
  Json noWorkload = stepMap("x", "X", "onnxruntime:cpu", "cpu");
  noWorkload["workload"] = 7;
  // Two peak steps with different ids share the one row "peak", which comes first although a
  // network step leads the plan. MobileNet runs on two processors and still gets one row.
  const Json steps = Json::array({
      stepMap("mobilenet_v3", "MobileNet v3", "onnxruntime:cpu", "cpu"),
      stepMap("peak_512x2048x8", "Peak 512", "onnxruntime:cpu", "cpu", "", "peak"),
      stepMap("mobilenet_v3", "MobileNet v3", "onnxruntime:gpu", "gpu"),
      unnamed,
      noWorkload,
      stepMap("peak_int8", "Peak int8", "onnxruntime:cpu", "cpu", "", "peak"),
  });
  EXPECT_EQ(rowsFromSteps(steps),
            (std::vector<ChartRow>{
                {"peak", "Peak (matrix)"}, {"mobilenet_v3", "MobileNet v3"}, {"yolo", "yolo"}}));
  EXPECT_TRUE(rowsFromSteps(Json::array()).empty());
  // Without a peak step there is no peak row.
  EXPECT_EQ(rowsFromSteps(Json::array({steps[0]})),
            (std::vector<ChartRow>{{"mobilenet_v3", "MobileNet v3"}}));
}

TEST(UnitsFromSteps, IdenticalCardsFormOneUnitAndAPlanWithoutRolesGetsTheDefaults) {
  // The two cards have the same model name and the device ids nv#0 and nv#1, so they merge into
  // the unit "nv" with ×2 in its name. The plan starts with the NPU, yet the units come out as
  // CPU, GPU, NPU.
  const Json steps = Json::array({
      stepMap("w", "W", "onnxruntime:npu", "npu"),
      stepMap("w", "W", "onnxruntime:cuda-gpu-0", "gpu", "nv#0", "network", "NVIDIA RTX 4090"),
      stepMap("w", "W", "onnxruntime:cuda-gpu-1", "gpu", "nv#1", "network", "NVIDIA RTX 4090"),
      stepMap("w", "W", "onnxruntime:cpu", "cpu"),
  });
  EXPECT_EQ(unitIds(unitsFromSteps(steps)),
            (std::vector<std::string>{"cpu/cpu/CPU", "nv/dgpu/dGPU \u00d72", "npu/npu/NPU"}));

  // A plan whose only role is unknown is treated like an empty plan: both get the three default
  // units, with no model name.
  Json odd = stepMap("w", "W", "other:x", "tpu");
  for (const Json& plan : {Json::array(), Json::array({odd})}) {
    const std::vector<Unit> units = unitsFromSteps(plan);
    EXPECT_EQ(unitIds(units),
              (std::vector<std::string>{"cpu/cpu/CPU", "gpu/gpu/GPU", "npu/npu/NPU"}));
    for (const Unit& unit : units) EXPECT_EQ(unit.model, "");
  }
}

TEST(SegmentCandidates, FromAllSegmentsDownToOneAndTheHeadAloneWithoutAny) {
  // Each candidate drops the last segment of the one before, so three segments give three texts,
  // longest first. The head alone is not offered as long as there is a segment.
  EXPECT_EQ(segmentCandidates("MobileNet \u00b7 CPU fp32", {"1.25 TOPS", "3.50 ms", "cos 0.999"}),
            (std::vector<std::string>{
                "MobileNet \u00b7 CPU fp32  1.25 TOPS  \u00b7  3.50 ms  \u00b7  cos 0.999",
                "MobileNet \u00b7 CPU fp32  1.25 TOPS  \u00b7  3.50 ms",
                "MobileNet \u00b7 CPU fp32  1.25 TOPS"}));
  EXPECT_EQ(segmentCandidates("head", {}), (std::vector<std::string>{"head"}));
}

TEST(ShortTargetName, CutsTheBracketAndShortensAVendorsModel) {
  struct Case {
    std::string name;
    std::string full;
    std::string shortForm;
  };
  // The bracket is cut only where a space stands before it, so "Intel(R) Core(TM) i7" stays whole.
  // A vendor prefix goes only if at least 4 characters remain: "AMD XYZ" would leave 3 and is
  // kept, "AMD WXYZ" leaves 4 and is shortened.
  const std::vector<Case> cases = {
      {"AMD Ryzen 9 (16 cores)", "AMD Ryzen 9", "Ryzen 9"},
      {"NVIDIA GeForce RTX 4090 (CUDA)", "NVIDIA GeForce RTX 4090", "RTX 4090"},
      {"Intel(R) Core(TM) i7", "Intel(R) Core(TM) i7", "Intel(R) Core(TM) i7"},
      {"Qualcomm Hexagon NPU", "Qualcomm Hexagon NPU", "Hexagon NPU"},
      // Only 1 to 3 characters after the prefix: the name twice.
      {"AMD X", "AMD X", "AMD X"},
      {"AMD XYZ", "AMD XYZ", "AMD XYZ"},
      {"AMD WXYZ", "AMD WXYZ", "WXYZ"},
      // Nothing before the bracket: the whole name.
      {" (CPU)", " (CPU)", " (CPU)"},
      {"CPU", "CPU", "CPU"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto [full, shortForm] = shortTargetName(c.name);
    EXPECT_EQ(full, c.full);
    EXPECT_EQ(shortForm, c.shortForm);
  }
}

TEST(ShortDate, MonthAndDayOfADateAndEmptyForAnythingElse) {
  // The time after the date plays no part. The day must exist in the calendar: February 29 passes
  // in the leap year 2024, February 30 gives an empty text. So do a cut-off day, other separators
  // and values that are not texts.
  const std::vector<std::pair<Json, std::string>> cases = {
      {"2025-03-07T10:00:00", "Mar 07"},
      {"2025-12-31", "Dec 31"},
      {"2024-02-29T23:59:59+0100", "Feb 29"},
      {"2025-03-0", ""},
      {"2025-02-30T10:00:00", ""},
      {"2025-13-01T10:00:00", ""},
      {"2025/03/07", ""},
      {"March 7th, 2025", ""},
      {nullptr, ""},
      {20250307, ""},
  };
  for (const auto& [value, expected] : cases) EXPECT_EQ(shortDate(value), expected) << value;
}

}  // namespace
}  // namespace zentrik
