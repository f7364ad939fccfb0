// The live chart's geometry and bar lengths, as pure functions of the home state: how thick the
// bars are, how high the chart is, what a full-length bar stands for, how long each bar should
// grow, where a bar's value text goes and which bar a pointer height falls on. Row labels end at
// x = 68 and bars start at x = 76; everything is in logical pixels.
#pragma once

#include <optional>
#include <string>

#include "state/base/insertion_map.h"
#include "state/home/home_state.h"

namespace zentrik {

inline constexpr double kLiveLabelEnd = 68;
inline constexpr double kLiveBarStart = 76;
// The band above the first row: the title and the unit legend.
inline constexpr double kLiveTop = 18;
// The band under the rows that holds the ghost legend.
inline constexpr double kLiveGhostLegend = 15;
// A value text whose bar ends closer than this to the right edge goes inside the bar.
inline constexpr double kLiveInsideMargin = 62;

struct LiveGeometry {
  double bar;     // thickness of one bar
  double gap;     // space between two bars of a row
  double rowGap;  // space between two rows
  bool operator==(const LiveGeometry&) const = default;
};

// Up to three rows and three units: bars 8 thick, 3 apart, rows 9 apart. Beyond that all rows
// share 150 pixels (200 with four or more units), each bar 4 to 8 thick.
LiveGeometry liveGeometry(int rows, int units);

// The height of one row's block of bars.
double liveRowBlock(const LiveGeometry& g, int units);

// The chart's height: the rows (at least one, so an empty chart keeps a row's space), the title
// band, 4 below, and the ghost legend when the chart shows one.
double liveChartHeight(int rows, bool ghostShown, int units);

// What a full-length bar stands for: the largest current or ghost value of a current row, at
// least 0; not a number when one of them is not.
double liveScaleMax(const HomeState& state);

// The length every bar should grow to, rows then units in drawing order: value / scale × the bar
// area (width − 76), at least 3 for a measured value; 0 for a bar without a value or a chart
// whose scale is 0.
InsertionMap<BarKey, double> liveTargets(const HomeState& state, double width);

// The text an empty chart shows in its one row: "no workload pack installed" once a plan without
// rows has arrived, "preparing…" before; none for a chart with rows.
std::optional<std::string> liveEmptyText(const HomeState& state);

// Where the ghost tick of a bar stands: at the ghost value's place on the scale, at most at the
// bar area's end; a tick at the very end stands on the chart's last pixel column, so it shows.
double liveTickX(double ghost, double scale, double width);

// The bar that a pointer at height `y` points at, when it has a value: the first bar (in drawing
// order, from y = 18) whose band reaches a pixel above and below it holds `y`. None between bars,
// above the first and for a bar without a value.
std::optional<BarKey> liveHit(const HomeState& state, double y);

// The text drawn with a bar, where it goes and whether it is white.
struct LiveValueLabel {
  std::string text;
  double x;       // the anchor point's x
  double anchor;  // 0: the text starts at x; 1: it ends there
  bool inside;    // inside the bar, anchored right 4 pixels before its end
  bool white;     // drawn white (inside a bar, or the hovered bar's text)
  bool operator==(const LiveValueLabel&) const = default;
};

// The value text of `bar` whose end is at x = `end` on a chart `width` wide: the hovered bar's
// value with its change against the ghost ("12.50  +25%"), else the row's best bar's value; none
// for any other bar or a bar without a value.
std::optional<LiveValueLabel> liveValueLabel(const HomeState& state, const BarKey& bar,
                                             bool hovered, double end, double width);

// "Live TOPS: " and, for each row's best bar in order, "<row> <unit name> <value>", joined by
// ", ".
std::string liveAccessibleLabel(const HomeState& state);

}  // namespace zentrik
