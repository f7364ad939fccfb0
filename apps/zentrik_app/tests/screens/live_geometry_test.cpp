// The live chart's geometry as tables: bar thickness and chart height by rows and units, the
// scale and bar targets, where value texts go and which bar a pointer height hits.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "screens/home/live_geometry.h"

namespace zentrik {
namespace {

const Unit kCpu{"cpu", "cpu", "", "CPU"};
const Unit kGpu{"gpu", "gpu", "", "GPU"};
const Unit kNpu{"npu", "npu", "", "NPU"};

// A chart of rows "r0", "r1", … over the CPU, GPU and NPU.
HomeState chart(int rows, std::vector<std::pair<BarKey, double>> stats = {},
                std::vector<std::pair<BarKey, double>> ghost = {}) {
  HomeState s;
  for (int i = 0; i < rows; ++i)
    s.rows.push_back({"r" + std::to_string(i), "Row " + std::to_string(i)});
  s.units = {kCpu, kGpu, kNpu};
  for (const auto& [bar, value] : stats) {
    s.stats.set(bar, value);
    s.prec.set(bar, std::nullopt);
    const double* best =
        s.best.contains(bar.row) ? s.stats.find({bar.row, *s.best.find(bar.row)}) : nullptr;
    if (best == nullptr || value > *best) s.best.set(bar.row, bar.unit);
  }
  for (const auto& [bar, value] : ghost) s.ghost.tops.set(bar, value);
  s.ghostShown = !ghost.empty();
  return s;
}

TEST(LiveGeometryTest, BarsAndHeightByRowsAndUnits) {
  struct Case {
    int rows;
    int units;
    LiveGeometry geometry;
    double height;  // without the ghost legend
  };
  const Case cases[] = {
      {3, 3, {8, 3, 9}, 3 * 30 + 2 * 9 + 22},  // 130
      {0, 3, {8, 3, 9}, 30 + 22},              // an empty chart keeps one row's space
      {1, 1, {8, 3, 9}, 8 + 22},
      // (150 − 18) / 4 − 4 = 29, / 3 = 9: limited to 8.
      {4, 3, {8, 2, 6}, 4 * 28 + 3 * 6 + 22},
      // Four units have 200 pixels: (200 − 6) / 4 = 48, limited to 8.
      {1, 4, {8, 2, 6}, 4 * 8 + 3 * 2 + 22},
      // ((150 − 25) / 6 − 4) / 3 = 5.6: 5, inside the limits.
      {6, 3, {5, 2, 5}, 6 * 19 + 5 * 5 + 22},
      // ((200 − 35) / 8 − 8) / 5 = 2.5: 2, raised to 4.
      {8, 5, {4, 2, 5}, 8 * 28 + 7 * 5 + 22},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.rows) + " rows, " + std::to_string(c.units) + " units");
    EXPECT_EQ(liveGeometry(c.rows, c.units), c.geometry);
    EXPECT_DOUBLE_EQ(liveChartHeight(c.rows, false, c.units), c.height);
    EXPECT_DOUBLE_EQ(liveChartHeight(c.rows, true, c.units), c.height + 15);
  }
  EXPECT_DOUBLE_EQ(liveChartHeight(3, false, 3), 130);
  EXPECT_DOUBLE_EQ(liveChartHeight(3, true, 3), 145);
}

TEST(LiveGeometryTest, ScaleAndTargets) {
  const double area = 312 - 76;
  {
    SCOPED_TRACE("one value: a full-length bar, every other bar 0");
    const HomeState s = chart(2, {{{"r0", "cpu"}, 4.2}});
    EXPECT_DOUBLE_EQ(liveScaleMax(s), 4.2);
    const auto targets = liveTargets(s, 312);
    EXPECT_EQ(targets.size(), 6u);
    EXPECT_DOUBLE_EQ(*targets.find({"r0", "cpu"}), area);
    EXPECT_DOUBLE_EQ(*targets.find({"r0", "gpu"}), 0);
    EXPECT_DOUBLE_EQ(*targets.find({"r1", "npu"}), 0);
    // Rows first, then units, in drawing order.
    EXPECT_EQ(targets.begin()->first, (BarKey{"r0", "cpu"}));
    EXPECT_EQ(std::prev(targets.end())->first, (BarKey{"r1", "npu"}));
  }
  {
    SCOPED_TRACE("a hundredth of the largest still shows 3 pixels");
    const HomeState s = chart(1, {{{"r0", "cpu"}, 100}, {{"r0", "gpu"}, 1}});
    EXPECT_DOUBLE_EQ(*liveTargets(s, 312).find({"r0", "gpu"}), 3);
    EXPECT_DOUBLE_EQ(*liveTargets(s, 312).find({"r0", "cpu"}), area);
  }
  {
    SCOPED_TRACE("a larger ghost sets the scale; its tick stays on the canvas");
    const HomeState s = chart(1, {{{"r0", "cpu"}, 5}}, {{{"r0", "cpu"}, 10}, {{"r0", "gpu"}, 4}});
    EXPECT_DOUBLE_EQ(liveScaleMax(s), 10);
    EXPECT_DOUBLE_EQ(*liveTargets(s, 312).find({"r0", "cpu"}), area / 2);
    EXPECT_DOUBLE_EQ(liveTickX(4, 10, 312), 76 + 0.4 * area);
    EXPECT_LE(liveTickX(10, 10, 312), 311);
    EXPECT_LE(liveTickX(25, 10, 312), 311);
  }
  {
    SCOPED_TRACE("a ghost of a row the chart does not show does not count");
    const HomeState s = chart(1, {{{"r0", "cpu"}, 5}}, {{{"gone", "cpu"}, 50}});
    EXPECT_DOUBLE_EQ(liveScaleMax(s), 5);
  }
  {
    SCOPED_TRACE("no values: scale 0, every target 0");
    const HomeState s = chart(2, {}, {{{"r0", "cpu"}, 0}});
    EXPECT_DOUBLE_EQ(liveScaleMax(s), 0);
    for (const auto& [bar, target] : liveTargets(s, 312)) EXPECT_DOUBLE_EQ(target, 0);
  }
  {
    SCOPED_TRACE("a value that is not a number makes the scale none and the targets 0");
    const HomeState s =
        chart(1, {{{"r0", "cpu"}, std::numeric_limits<double>::quiet_NaN()}, {{"r0", "gpu"}, 3}});
    EXPECT_TRUE(std::isnan(liveScaleMax(s)));
    EXPECT_DOUBLE_EQ(*liveTargets(s, 312).find({"r0", "gpu"}), 0);
  }
}

TEST(LiveGeometryTest, ValueTexts) {
  HomeState s = chart(1, {{{"r0", "cpu"}, 12.5}, {{"r0", "gpu"}, 7.5}},
                      {{{"r0", "cpu"}, 10}, {{"r0", "gpu"}, 10}});
  struct Case {
    const char* name;
    BarKey bar;
    bool hovered;
    double end;
    std::optional<LiveValueLabel> label;
  };
  const Case cases[] = {
      {"the best bar, after its end",
       {"r0", "cpu"},
       false,
       176,
       LiveValueLabel{"12.50", 181, 0, false, false}},
      {"62 pixels from the edge is still after it",
       {"r0", "cpu"},
       false,
       250,
       LiveValueLabel{"12.50", 255, 0, false, false}},
      {"closer: inside the bar, in white",
       {"r0", "cpu"},
       false,
       250.5,
       LiveValueLabel{"12.50", 246.5, 1, true, true}},
      {"a full-length bar", {"r0", "cpu"}, false, 312, LiveValueLabel{"12.50", 308, 1, true, true}},
      {"hovered above its ghost",
       {"r0", "cpu"},
       true,
       176,
       LiveValueLabel{"12.50  +25%", 181, 0, false, true}},
      {"hovered below its ghost",
       {"r0", "gpu"},
       true,
       100,
       LiveValueLabel{"7.50  -25%", 105, 0, false, true}},
      {"not the best and not hovered", {"r0", "gpu"}, false, 100, std::nullopt},
      {"no value", {"r0", "npu"}, true, 76, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(liveValueLabel(s, c.bar, c.hovered, c.end, 312), c.label);
  }

  // The precision stands between the value and the change unless it is fp16 or fp32; without
  // a ghost there is no change.
  s.prec.set({"r0", "cpu"}, "int8");
  EXPECT_EQ(liveValueLabel(s, {"r0", "cpu"}, true, 176, 312)->text, "12.50 int8  +25%");
  s.prec.set({"r0", "cpu"}, "fp16");
  EXPECT_EQ(liveValueLabel(s, {"r0", "cpu"}, true, 176, 312)->text, "12.50  +25%");
  s.ghost.tops = {};
  EXPECT_EQ(liveValueLabel(s, {"r0", "cpu"}, true, 176, 312)->text, "12.50");
  // An unchanged value reads +0%.
  s.ghost.tops.set({"r0", "cpu"}, 12.5);
  EXPECT_EQ(liveValueLabel(s, {"r0", "cpu"}, true, 176, 312)->text, "12.50  +0%");

  EXPECT_EQ(liveAccessibleLabel(s), "Live TOPS: r0 CPU 12.50");
  EXPECT_EQ(liveAccessibleLabel(chart(2)), "Live TOPS: ");
}

TEST(LiveGeometryTest, HitBands) {
  // Three rows of three units: bars 8 thick, 3 apart, rows 9 apart; the first bar at 18.
  const HomeState s = chart(3, {{{"r0", "cpu"}, 1}, {{"r0", "gpu"}, 2}, {{"r1", "cpu"}, 3}});
  struct Case {
    double y;
    std::optional<BarKey> hit;
  };
  const Case cases[] = {
      {16.9, std::nullopt},                            // above the first bar's band
      {17, BarKey{"r0", "cpu"}},                       // a pixel above the bar
      {27, BarKey{"r0", "cpu"}},                       // a pixel below it
      {27.5, std::nullopt},                            // between two bars of a row
      {28, BarKey{"r0", "gpu"}}, {43, std::nullopt},   // the third bar of the row has no value
      {52, std::nullopt},                              // between two rows
      {56, BarKey{"r1", "cpu"}},                       // the second row starts at 18 + 30 + 9
      {67.5, std::nullopt},      {200, std::nullopt},  // below the chart
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.y);
    EXPECT_EQ(liveHit(s, c.y), c.hit);
  }
  EXPECT_EQ(liveHit(chart(0), 20), std::nullopt);
}

TEST(LiveGeometryTest, EmptyChartText) {
  HomeState s;
  EXPECT_EQ(liveEmptyText(s), "preparing\u2026");
  s.planned = true;
  EXPECT_EQ(liveEmptyText(s), "no workload pack installed");
  s.rows.push_back({"peak", "Peak (matrix)"});
  EXPECT_EQ(liveEmptyText(s), std::nullopt);
}

}  // namespace
}  // namespace zentrik
