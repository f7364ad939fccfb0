// The value a chart bar shows: its TOPS with two decimals, followed by the precision of its best
// variant unless that precision is absent or one of the two the chart takes for granted.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "run_maps.h"
#include "state/home/home_model.h"
#include "test_support.h"

namespace zentrik {
namespace {

TEST(BarValueText, ThePrecisionFollowsTheNumberUnlessItIsNoneFp16OrFp32) {
  struct Case {
    std::optional<std::string> precision;
    std::string text;
  };
  const Case cases[] = {
      {std::nullopt, "6.25"}, {"fp32", "6.25"},      {"fp16", "6.25"},
      {"int8", "6.25 int8"},  {"bf16", "6.25 bf16"}, {"FP32", "6.25 FP32"},
  };
  testing::TempDir data;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.precision.value_or("none"));
    HomeModel home(data.path(), [] { return Json::array(); });
    home.preview(Json::array({testing::stepMap("w", "W net", "onnxruntime:cpu", "cpu")}),
                 std::nullopt);
    home.postResult("w", "cpu", 6.25, c.precision, "onnxruntime:cpu@w");
    EXPECT_EQ(home.state().valueText({"w", "cpu"}), c.text);
  }
}

}  // namespace
}  // namespace zentrik
