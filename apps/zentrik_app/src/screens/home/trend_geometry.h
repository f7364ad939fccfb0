// The trend strip's geometry, as pure functions of the run history: the newest 24 scored runs as
// columns standing on the strip's bottom edge (newest at the right), their heights, colours and
// captions, and which column a pointer position falls on. Column 0 is the newest run.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "json/json.h"
#include "state/home/palette.h"

namespace zentrik {

class Motion;

inline constexpr double kTrendHeight = 41;
inline constexpr double kTrendFullColumn = 26;
inline constexpr double kTrendStubColumn = 2;
// Positions above this hit no column: the title and caption band.
inline constexpr double kTrendHitTop = 13;

struct TrendGeometry {
  // The newest 24 entries of `history` (oldest first) with a finite score, spread over `width`.
  TrendGeometry(const Json& history, double width);

  Json runs;  // oldest first
  double width;
  double vmax;                     // the largest score, 0 without runs
  double slotW;                    // width / max(n, 10)
  double barW;                     // slotW − 3, within 3 .. 16
  std::optional<double> bestFull;  // the largest score of a run that is not quick

  int count() const { return static_cast<int>(runs.size()); }
  // The run of column i (0 the newest).
  const Json& column(int i) const { return runs[static_cast<size_t>(count() - 1 - i)]; }
  // "<n> run(s)", then "  ·  best <score> TOPS" when a full run is among them; empty without
  // runs.
  std::string caption() const;
  // The height a column of that score stands to: score / vmax × 26, at least 2; 2 when vmax is 0.
  double targetHeight(double score) const;
  // The right edge of column i.
  double columnRight(int i) const { return width - i * slotW; }
};

// The fill of a run's column: full runs deeper than quick ones; the highlighted (newest) column
// brighter still.
Argb trendFill(const Palette& tokens, const Json& run, bool highlighted);

// The target height of every column, newest first.
std::vector<double> trendTargetHeights(const TrendGeometry& geometry);

// The height every column is painted at now, newest first: the animation's column where it has
// one, else the column's target.
std::vector<double> trendColumnHeights(const TrendGeometry& geometry, const Motion& motion);

// The column at a position, or none: only below the caption band, within 1.5 pixels of a
// column's sides; the last match (the oldest) wins.
std::optional<int> trendHit(const TrendGeometry& geometry, double x, double y);

// A hovered run's caption: "<Mon DD>  ·  Zentrik <score> TOPS", then "  ·  quick" for a quick
// run; the date and its separator left out when the run's time stamp is no date.
std::string trendHoverCaption(const Json& run);

// "Score trend: " and the caption, or "Score trend: no recorded runs yet".
std::string trendAccessibleLabel(const TrendGeometry& geometry);

}  // namespace zentrik
