/*
 * Turns a run history into the widths, heights, colours and captions of the trend strip, without
 * touching a widget. The constructor filters the runs once and fixes the slot and bar widths; hit
 * testing, heights and captions are then derived from that snapshot, so a changed history or width
 * needs a new object. Column indices count from the newest run, while `runs` itself stays oldest
 * first.
 */
#include "screens/home/trend_geometry.h"

#include <algorithm>

#include "json/pyformat.h"
#include "screens/motion/motion.h"
#include "state/base/json_reads.h"
#include "state/history/history_store.h"
#include "state/home/home_helpers.h"

namespace zentrik {

namespace {

const std::string kDot = "  \u00b7  ";

double scoreOf(const Json& run) {
  return asDouble(run.at("score"));
}

}  // namespace

// Members initialise in declaration order, so `runs` must come before `slotW` and `slotW` before
// `barW`. At width 312, 24 runs give slots of 13 and bars of 10; 5 runs are spaced as if there
// were 10, giving slots of 31.2 and bars capped at 16.
TrendGeometry::TrendGeometry(const Json& history, double width_)
    : runs(scoredRuns(history.is_array() ? history : Json::array())),
      width(width_),
      vmax(0),
      slotW(width_ / std::max(static_cast<int>(runs.size()), 10)),
      barW(std::max(std::min(slotW - 3, 16.0), 3.0)) {
  for (const Json& run : runs) {
    const double score = scoreOf(run);
    vmax = std::max(vmax, score);
    // The first full run seeds the maximum, so `bestFull` stays empty when the history holds only
    // quick runs.
    if (!isTrueMember(run, "quick")) bestFull = std::max(bestFull.value_or(score), score);
  }
}

std::string TrendGeometry::caption() const {
  if (runs.empty()) return "";
  std::string text = std::to_string(count()) + (count() == 1 ? " run" : " runs");
  if (bestFull) text += kDot + "best " + pyFixed(*bestFull, 1) + " TOPS";
  return text;
}

double TrendGeometry::targetHeight(double score) const {
  // With `vmax` 200, a score of 100 stands 13 high, while a score of 5 would be 0.65 and is raised
  // to 2.
  if (vmax > 0) return std::max(score / vmax * kTrendFullColumn, kTrendStubColumn);
  return kTrendStubColumn;
}

Argb trendFill(const Palette& tokens, const Json& run, bool highlighted) {
  const bool quick = isTrueMember(run, "quick");
  if (highlighted) return quick ? lerpColor(tokens.bg, tokens.accentHi, 0.5) : tokens.accentHi;
  return lerpColor(tokens.bg, tokens.accent, quick ? 0.28 : 0.55);
}

std::vector<double> trendTargetHeights(const TrendGeometry& geometry) {
  std::vector<double> heights;
  for (int i = 0; i < geometry.count(); ++i)
    heights.push_back(geometry.targetHeight(scoreOf(geometry.column(i))));
  return heights;
}

std::vector<double> trendColumnHeights(const TrendGeometry& geometry, const Motion& motion) {
  std::vector<double> heights = trendTargetHeights(geometry);
  for (size_t i = 0; i < heights.size() && i < motion.trend.size(); ++i)
    heights[i] = motion.trend[i].height;
  return heights;
}

std::optional<int> trendHit(const TrendGeometry& geometry, double x, double y) {
  if (y < kTrendHitTop) return std::nullopt;
  std::optional<int> hit;
  for (int i = 0; i < geometry.count(); ++i) {
    const double right = geometry.columnRight(i);
    // The 1.5 margins on both sides close the usual gap of 3 between bars. The loop runs on after
    // a match, which is how a shared edge goes to the older column.
    if (right - geometry.barW - 1.5 <= x && x <= right + 1.5) hit = i;
  }
  return hit;
}

std::string trendHoverCaption(const Json& run) {
  const Json* created = find(run, "created");
  const std::string date = shortDate(created != nullptr ? *created : Json());
  std::string text = date.empty() ? "" : date + kDot;
  text += "Zentrik " + pyFixed(scoreOf(run), 1) + " TOPS";
  if (isTrueMember(run, "quick")) text += kDot + "quick";
  return text;
}

std::string trendAccessibleLabel(const TrendGeometry& geometry) {
  if (geometry.runs.empty()) return "Score trend: no recorded runs yet";
  return "Score trend: " + geometry.caption();
}

}  // namespace zentrik
