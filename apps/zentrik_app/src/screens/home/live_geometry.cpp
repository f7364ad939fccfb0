/*
 * Computes the chart's layout and labels from home state without painting or keeping anything. Row
 * and unit counts give the bar sizes, from which the height and hit areas follow; the largest
 * value gives the scale for bar targets and ticks. Sizes shrink as rows and units increase, so
 * callers must pass the same counts everywhere for drawn and clickable positions to agree.
 */
#include "screens/home/live_geometry.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "json/pyformat.h"

namespace zentrik {

namespace {

bool isRow(const HomeState& state, const std::string& key) {
  return std::any_of(state.rows.begin(), state.rows.end(),
                     [&](const ChartRow& row) { return row.key == key; });
}

}  // namespace

LiveGeometry liveGeometry(int rows, int units) {
  if (rows <= 3 && units <= 3) return {8, 3, 9};
  const double rowGap = rows > 5 ? 5 : 6;
  // Larger charts share a height budget of 150 px, growing with the units to 200 px at four or
  // more. For 6 rows of 4 units, perRow is (200 - 25) / 6 = 29.2 and the bar is floor((29.2 - 6) /
  // 4) = 5 px.
  const double budget = std::clamp(units / 3.0, 1.0, 4.0 / 3.0) * 150;
  const double perRow = (budget - (rows - 1) * rowGap) / std::max(rows, 1);
  const double bar = std::floor((perRow - (units - 1) * 2.0) / units);
  // Bars stay within 4 to 8 px. At the lower bound the chart may exceed the budget: 10 rows of 3
  // units would compute 2 px but get 4.
  return {std::max(std::min(bar, 8.0), 4.0), 2, rowGap};
}

double liveRowBlock(const LiveGeometry& g, int units) {
  return units * g.bar + (units - 1) * g.gap;
}

double liveChartHeight(int rows, bool ghostShown, int units) {
  const LiveGeometry g = liveGeometry(rows, units);
  // An empty chart keeps the height of one row, which leaves room for the text shown in its place.
  const int r = std::max(rows, 1);
  const double m = liveRowBlock(g, units);
  return r * m + (r - 1) * g.rowGap + kLiveTop + 4 + (ghostShown ? kLiveGhostLegend : 0);
}

double liveScaleMax(const HomeState& state) {
  double scale = 0;
  const auto fold = [&](const auto& values) {
    for (const auto& [bar, value] : values) {
      // Values of rows no longer in the plan must not shrink the visible bars.
      if (!isRow(state, bar.row)) continue;
      // std::max(scale, NaN) would return scale and hide the NaN. Keeping it makes every later
      // scale > 0 test false, so all bars target 0.
      if (std::isnan(value) || std::isnan(scale))
        scale = std::numeric_limits<double>::quiet_NaN();
      else
        scale = std::max(scale, value);
    }
  };
  fold(state.stats);
  fold(state.ghost.tops);
  return scale;
}

InsertionMap<BarKey, double> liveTargets(const HomeState& state, double width) {
  const double scale = liveScaleMax(state);
  InsertionMap<BarKey, double> targets;
  for (const ChartRow& row : state.rows) {
    for (const Unit& unit : state.units) {
      const BarKey bar{row.key, unit.id};
      const double* value = state.stats.find(bar);
      double target = 0;
      // A missing value targets 0 and a measured one at least 3 px, which keeps a tiny result
      // distinguishable from none.
      if (scale > 0 && value != nullptr)
        target = std::max(*value / scale * (width - kLiveBarStart), 3.0);
      targets.set(bar, target);
    }
  }
  return targets;
}

std::optional<std::string> liveEmptyText(const HomeState& state) {
  if (!state.rows.empty()) return std::nullopt;
  return state.planned ? "no workload pack installed" : "preparing\u2026";
}

double liveTickX(double ghost, double scale, double width) {
  // The scale must be above zero. The last pixel is kept free below so that a tick at full scale
  // is not cut off at the edge.
  const double x = kLiveBarStart + std::min(ghost / scale, 1.0) * (width - kLiveBarStart);
  return std::min(x, width - 1);
}

std::optional<BarKey> liveHit(const HomeState& state, double y) {
  const int units = static_cast<int>(state.units.size());
  const LiveGeometry g = liveGeometry(static_cast<int>(state.rows.size()), units);
  double top = kLiveTop;
  for (const ChartRow& row : state.rows) {
    for (const Unit& unit : state.units) {
      // Only the height matters, so pointing anywhere along a row's track hits its bar. The 1 px
      // margin makes thin bars easier to hit; where two margins meet, the upper bar wins.
      if (top - 1 <= y && y <= top + g.bar + 1) {
        const BarKey bar{row.key, unit.id};
        if (state.stats.contains(bar)) return bar;
        return std::nullopt;
      }
      top += g.bar + g.gap;
    }
    // The unit loop has already added one gap after the last bar, so it is taken back before the
    // row gap is added.
    top += g.rowGap - g.gap;
  }
  return std::nullopt;
}

std::optional<LiveValueLabel> liveValueLabel(const HomeState& state, const BarKey& bar,
                                             bool hovered, double end, double width) {
  const double* value = state.stats.find(bar);
  if (value == nullptr) return std::nullopt;
  std::string text;
  bool white = false;
  if (hovered) {
    text = state.valueText(bar);
    const double* ghost = state.ghost.tops.find(bar);
    // A previous value of zero has no relative change, so the percentage is left out. From 50 to
    // 55 the label gains "+10%"; a minus sign comes from the number itself.
    if (ghost != nullptr && *ghost > 0) {
      const double change = (*value - *ghost) / *ghost * 100;
      text += "  " + std::string(change >= 0 ? "+" : "") + pyFixed(change, 0) + "%";
    }
    white = true;
  } else {
    const std::string* best = state.best.find(bar.row);
    if (best == nullptr || *best != bar.unit) return std::nullopt;
    text = state.valueText(bar);
  }
  // Near the right edge the text moves inside the bar, ending 4 px before its tip, and is always
  // white there. Otherwise it starts 5 px after the tip.
  if (end > width - kLiveInsideMargin) return LiveValueLabel{text, end - 4, 1, true, true};
  return LiveValueLabel{text, end + 5, 0, false, white};
}

std::string liveAccessibleLabel(const HomeState& state) {
  std::string label = "Live TOPS: ";
  bool first = true;
  for (const auto& [row, unit] : state.best) {
    const BarKey bar{row, unit};
    // A best entry without a measured value is skipped, and the separator depends on what was
    // written so far, so a skipped first entry leaves no stray comma.
    if (!state.stats.contains(bar)) continue;
    label += (first ? "" : ", ") + row + " " + state.shortOf(unit) + " " + state.valueText(bar);
    first = false;
  }
  return label;
}

}  // namespace zentrik
