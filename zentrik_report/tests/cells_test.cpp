// The value helpers and cells every section is made of.
#include "cells.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

namespace zentrik::report {
namespace {

const double kNan = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

// Empty text and values that are not text give a dash. Short ids are not padded: ten characters
// leave two after the dash, and exactly eight leave the dash at the end.
TEST(ShortMachineId, KeepsEightCharactersADashAndTheNextFour) {
  const std::pair<Json, std::string> cases[] = {
      {"", "\u2014"},
      {42, "\u2014"},
      {nullptr, "\u2014"},
      {"0123456789", "01234567-89"},
      {"0123456789abcdef", "01234567-89ab"},
      {"01234567", "01234567-"},
      {std::string(64, 'f'), "ffffffff-ffff"},
  };
  for (const auto& [value, expected] : cases) EXPECT_EQ(shortMachineId(value), expected) << value;
}

// Null is the exception, as its Python text would be "None". A real keeps its ".0", and text
// inside a list gets Python's quotes, which are then escaped like any others.
TEST(Escape, NullIsEmptyAndEveryOtherValueIsItsEscapedPythonText) {
  EXPECT_EQ(e(Json()), "");
  EXPECT_EQ(e(Json("a < b & 'c' \"d\" >")), "a &lt; b &amp; &#x27;c&#x27; &quot;d&quot; &gt;");
  EXPECT_EQ(e(Json(false)), "False");
  EXPECT_EQ(e(Json(true)), "True");
  EXPECT_EQ(e(Json(2.0)), "2.0");
  EXPECT_EQ(e(Json::parse(R"(["a", 1])")), "[&#x27;a&#x27;, 1]");
}

// One target for each kind the ordering knows, plus "tpu", which it does not. The unit behind
// "ort:gpu" has no model name.
UnitsByTarget someUnits() {
  return {{"ort:cpu", Unit{"cpu", "cpu", "Ryzen", "CPU"}},
          {"ort:igpu", Unit{"igpu", "igpu", "Radeon 780M", "iGPU"}},
          {"ort:gpu", Unit{"gpu", "gpu", "", "GPU"}},
          {"ort:dgpu", Unit{"pci-10de", "dgpu", "RTX 4090", "dGPU"}},
          {"ort:npu", Unit{"npu", "npu", "XDNA 2", "NPU"}},
          {"ort:odd", Unit{"odd", "tpu", "", "TPU"}}};
}

// The unit wins over the role passed in: a "cpu" role on the integrated GPU still gives "igpu",
// and an "npu" role on the discrete card gives its chip. A discrete GPU shares the colour class
// "gpu".
TEST(UnitCells, ClassesAndOrderFollowTheUnitKind) {
  const RenderContext ctx{someUnits(), std::nullopt};
  EXPECT_EQ(cls(ctx, Json(), "ort:dgpu"), "gpu");
  EXPECT_EQ(cls(ctx, "cpu", "ort:igpu"), "igpu");
  EXPECT_EQ(cls(ctx, "gpu", "ort:npu"), "npu");
  EXPECT_EQ(order(ctx, Json(), "ort:cpu"), 0);
  EXPECT_EQ(order(ctx, Json(), "ort:igpu"), 1);
  EXPECT_EQ(order(ctx, Json(), "ort:gpu"), 2);
  EXPECT_EQ(order(ctx, Json(), "ort:dgpu"), 3);
  EXPECT_EQ(order(ctx, Json(), "ort:npu"), 4);
  // A unit of unknown kind gets -1 and so sorts ahead of the known kinds, unlike an unknown role
  // without units, which gets 9.
  EXPECT_EQ(order(ctx, "npu", "ort:odd"), -1);
  EXPECT_EQ(roleChip(ctx, "npu", "ort:dgpu"),
            "<span class='chip'><i class='dot r-gpu'></i>dGPU</span>");
}

// The role ranking runs the other way from the unit ranking: the NPU comes first and the CPU last,
// so numbers from the two must not be mixed in one sort.
TEST(UnitCells, WithoutUnitsTheRoleDecides) {
  const RenderContext ctx;
  EXPECT_EQ(order(ctx, "npu", "x"), 0);
  EXPECT_EQ(order(ctx, "gpu", "x"), 1);
  EXPECT_EQ(order(ctx, "cpu", "x"), 2);
  EXPECT_EQ(order(ctx, "tpu", "x"), 9);
  EXPECT_EQ(order(ctx, Json(), "x"), 9);
  EXPECT_EQ(roleChip(ctx, "npu", "x"), "<span class='chip'><i class='dot r-npu'></i>NPU</span>");
  EXPECT_EQ(roleChip(ctx, "tpu", "x"), "<span class='chip'><i class='dot r-tpu'></i>tpu</span>");
  // The class is built from the Python text of null, "None", while the visible label treats null
  // as empty.
  EXPECT_EQ(roleChip(ctx, Json(), "x"), "<span class='chip'><i class='dot r-None'></i></span>");
  // The role lands inside a single-quoted attribute, so its quotes have to be escaped as well as
  // its angle brackets.
  EXPECT_EQ(roleChip(ctx, "<b>'x'", "x"),
            "<span class='chip'><i class='dot "
            "r-&lt;b&gt;&#x27;x&#x27;'></i>&lt;b&gt;&#x27;x&#x27;</span>");
}

TEST(Numbers, OnlyIntegersAndFiniteRealsAreNumbers) {
  // True is listed because Python counts a bool as an integer; here it must not pass as 1.
  for (const Json& value :
       {Json(true), Json("12"), Json(kNan), Json(kInf), Json(), Json::array()}) {
    EXPECT_FALSE(isNum(value)) << value;
    EXPECT_EQ(num(value), "\u2014");
  }
  EXPECT_TRUE(isNum(Json(-3)));
  EXPECT_EQ(num(1234.5, 1, true), "1,234.5");
  EXPECT_EQ(num(7), "7.00");
  // 2.675 has no exact binary form and is stored slightly below, so it rounds down to 2.67. Two
  // decimals are the default, as 7 shows.
  EXPECT_EQ(num(2.675), "2.67");
}

// Two or four parts leave the id as it is. The parts need not be digits, so they are escaped one
// by one in the rebuilt text.
TEST(Shape, OnlyAThreePartTailReadsAsAShape) {
  const std::pair<Json, std::string> cases[] = {
      {"gemm_4096x4096x8", "4096&times;4096 &middot; 8 layers"},
      {"gemm", "gemm"},
      {"gemm_4096x4096", "gemm_4096x4096"},
      {"gemm_1x2x3x4", "gemm_1x2x3x4"},
      {"a_<b>x1x2", "&lt;b&gt;&times;1 &middot; 2 layers"},
      {nullptr, "None"},
  };
  for (const auto& [id, expected] : cases) EXPECT_EQ(shape(id), expected) << id;
}

// A bar is 12 high, from 10 to 22 here. The radius is the smaller of 4 and the width: width 3
// gives curves that start at 250, width 100 ends at 350 with curves from 346. Zero, negative and
// NaN widths draw nothing.
TEST(BarPath, RoundsTheRightEndWithARadiusUpToFour) {
  EXPECT_EQ(barPath(10, 0), "");
  EXPECT_EQ(barPath(10, -5), "");
  EXPECT_EQ(barPath(10, kNan), "");
  EXPECT_EQ(barPath(10, 3),
            "M250.0,10.0 H250.0 Q253.0,10.0 253.0,13.0 V19.0 Q253.0,22.0 250.0,22.0 H250.0 Z");
  EXPECT_EQ(barPath(11.0, 100),
            "M250.0,11.0 H346.0 Q350.0,11.0 350.0,15.0 V19.0 Q350.0,23.0 346.0,23.0 H250.0 Z");
}

TEST(BarWidth, TwoIsTheSliverForSmallNanAndInfiniteWidths) {
  EXPECT_EQ(barWidth(1, 1000), Json(2));
  // JSON equality treats 2 and 2.0 alike, so the integer type needs its own check; it decides how
  // the coordinate is printed.
  EXPECT_TRUE(barWidth(1, 1000).is_number_integer());
  EXPECT_EQ(barWidth(kNan, 5), Json(2));
  EXPECT_EQ(barWidth(5, kNan), Json(2));
  EXPECT_EQ(barWidth(kInf, kInf), Json(2));
  EXPECT_EQ(barWidth(kInf, 5), Json(2));
  // Half of the scale gives 160, so a full bar is 320 wide. By the same rule 1 of 1000 would be
  // 0.32, which is raised to 2.
  EXPECT_EQ(barWidth(5, 10), Json(160.0));
}

// The value text starts 8 past the bar's end: 250 + 2 + 8 prints as 260, while a real width of
// 16.0 prints as 274.0. The base line ends at 2 * 28 + 6 = 62.
TEST(ChartFrame, ValueTextOfTheSliverStaysAnInteger) {
  const std::string bar = chartBar(11.0, Json(2), "fill r-cpu", 17.0, "0.01", "fp32");
  EXPECT_NE(bar.find("<text x='260' y='17.0'"), std::string::npos) << bar;
  EXPECT_NE(chartBar(11.0, Json(16.0), "c", 17.0, "v", "n").find("x='274.0'"), std::string::npos);
  EXPECT_EQ(chartClose(2, 28), "<line x1='250' x2='250' y1='0' y2='62' class='base'/></svg>");
}

}  // namespace
}  // namespace zentrik::report
