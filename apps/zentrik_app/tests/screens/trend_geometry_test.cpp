// The trend strip's geometry as tables: slots and columns by the number of runs, column heights,
// the caption and a hovered run's caption, colours and hit testing.
#include <gtest/gtest.h>

#include <string>

#include "manual_ticker.h"
#include "screens/home/trend_geometry.h"
#include "screens/motion/motion.h"

namespace zentrik {
namespace {

// The separator between caption parts, with two spaces on both sides of the dot; the captions are
// compared as whole strings, so the spaces count too.
const std::string kDot = "  \u00b7  ";

// The "quick" key is left out for a full run instead of being set to false, so the geometry also
// has to treat a missing key as a full run.
Json run(double score, bool quick = false, const std::string& created = "2026-01-05T10:00:00") {
  Json r{{"score", score}, {"created", created}, {"path", "/runs/x.json"}};
  if (quick) r["quick"] = true;
  return r;
}

// Scores go in oldest first, as the history is kept. Columns are counted from the newest, so
// expected heights read in the reverse order of these arguments.
Json runs(std::initializer_list<double> scores) {
  Json list = Json::array();
  for (double s : scores) list.push_back(run(s));
  return list;
}

TEST(TrendGeometryTest, SlotsColumnsAndCaptions) {
  {
    SCOPED_TRACE("one full run: a slot of a tenth, a 16-pixel column of full height");
    // One run still gets 312 / 10 = 31.2 pixels, as if ten slots were filled, so a short history
    // does not stretch its columns over the whole strip.
    const TrendGeometry g(Json::array({run(12.34)}), 312);
    EXPECT_EQ(g.count(), 1);
    EXPECT_DOUBLE_EQ(g.slotW, 31.2);
    EXPECT_DOUBLE_EQ(g.barW, 16);
    EXPECT_EQ(trendTargetHeights(g), std::vector<double>{26});
    EXPECT_DOUBLE_EQ(g.columnRight(0), 312);
    EXPECT_EQ(g.caption(), "1 run" + kDot + "best 12.3 TOPS");
    EXPECT_EQ(trendAccessibleLabel(g), "Score trend: 1 run" + kDot + "best 12.3 TOPS");
  }
  {
    SCOPED_TRACE("one quick run: the count alone");
    const TrendGeometry g(Json::array({run(12.34, true)}), 312);
    EXPECT_EQ(g.caption(), "1 run");
    // A quick run never counts towards the best, so without a full run there is no value to print
    // and the caption stops after the count.
    EXPECT_EQ(g.bestFull, std::nullopt);
  }
  {
    SCOPED_TRACE("24 runs: slots of 13, columns of 10");
    Json list = Json::array();
    // Scores rise from 10 to 33, which makes the last run the best. 312 / 24 = 13 pixels a slot,
    // of which 3 stay empty beside the column.
    for (int i = 0; i < 24; ++i) list.push_back(run(10 + i));
    const TrendGeometry g(list, 312);
    EXPECT_DOUBLE_EQ(g.slotW, 13);
    EXPECT_DOUBLE_EQ(g.barW, 10);
    EXPECT_EQ(g.caption(), "24 runs" + kDot + "best 33.0 TOPS");
  }
  {
    SCOPED_TRACE("30 entries: the newest 24, the oldest six left out");
    Json list = Json::array();
    // Each score equals its position in the list, so a column's score tells which entry it came
    // from: 29 - 23 = 6 for the leftmost one.
    for (int i = 0; i < 30; ++i) list.push_back(run(i));
    const TrendGeometry g(list, 312);
    EXPECT_EQ(g.count(), 24);
    EXPECT_EQ(g.column(23).at("score"), 6.0);  // the oldest shown
    EXPECT_EQ(g.column(0).at("score"), 29.0);  // the newest, at the right
  }
  {
    SCOPED_TRACE("entries without a finite number as score are not shown");
    // Two usable scores followed by a string, a null, a boolean and a missing score; none of those
    // four may be converted to a number or throw.
    Json list = runs({3, 4});
    list.push_back(Json{{"score", "7"}});
    list.push_back(Json{{"score", nullptr}});
    list.push_back(Json{{"score", true}});
    list.push_back(Json{{"created", "2026-01-05"}});
    EXPECT_EQ(TrendGeometry(list, 312).count(), 2);
  }
  {
    SCOPED_TRACE("no runs");
    const TrendGeometry g(Json::array(), 312);
    EXPECT_EQ(g.caption(), "");
    // The maximum is 0 for an empty history, which is why code that scales by it has to check for
    // 0 first.
    EXPECT_DOUBLE_EQ(g.vmax, 0);
    EXPECT_EQ(trendAccessibleLabel(g), "Score trend: no recorded runs yet");
  }
}

TEST(TrendGeometryTest, ColumnHeights) {
  struct Case {
    const char* name;
    Json history;
    std::vector<double> heights;     // newest first
    std::optional<double> bestLine;  // y of the best line
  };
  // A height is score / maximum * 26, but at least 2: of 10, 0 and 5 the newest gets 5 / 10 * 26 =
  // 13 and the 0 gets 2. A score of 1 beside 100 would be 0.26 and is raised to 2 as well. The
  // best line lies at 41 - 26 = 15.
  const Case cases[] = {
      {"equal scores: full height, the best line on their tops", runs({5, 5, 5}), {26, 26, 26}, 15},
      {"a score of 0 among others: 2 pixels", runs({10, 0, 5}), {13, 2, 26}, 15},
      {"all 0: 2-pixel columns", runs({0, 0}), {2, 2}, std::nullopt},
      {"a tiny score still stands 2 pixels", runs({100, 1}), {2, 26}, 15},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const TrendGeometry g(c.history, 312);
    EXPECT_EQ(trendTargetHeights(g), c.heights);
    // A best score alone is not enough for the line: when all scores are 0 the maximum is 0 and no
    // line is expected.
    const bool drawn = g.bestFull && g.vmax > 0;
    EXPECT_EQ(drawn, c.bestLine.has_value());
    if (drawn) {
      EXPECT_DOUBLE_EQ(kTrendHeight - g.targetHeight(*g.bestFull), *c.bestLine);
    }
  }

  // The painted heights are the animation's columns where it has them.
  testing::ManualTickers tickers;
  // The tickers are driven by hand and the random seed is fixed, so no animation step runs between
  // the checks below.
  Motion motion(tickers.factory(), palette(), 34, seededRandom(1));
  const TrendGeometry g(runs({10, 5}), 312);
  EXPECT_EQ(trendColumnHeights(g, motion), (std::vector<double>{13, 26}));
  // The animation now holds one column for two runs. The newest is painted at its starting height
  // of 2, not yet at 20, while the older one has no animated value and keeps its target of 26.
  motion.setTrend({20}, true);
  EXPECT_EQ(trendColumnHeights(g, motion), (std::vector<double>{2, 26}));
}

TEST(TrendGeometryTest, HoverCaptions) {
  // The date is read from a timestamp with a zone offset as well as from one without. Text that is
  // no date, or a missing one, drops the date part together with its separator.
  EXPECT_EQ(trendHoverCaption(run(12.34, true, "2026-01-05T09:30:00+0100")),
            "Jan 05" + kDot + "Zentrik 12.3 TOPS" + kDot + "quick");
  EXPECT_EQ(trendHoverCaption(run(12.34)), "Jan 05" + kDot + "Zentrik 12.3 TOPS");
  EXPECT_EQ(trendHoverCaption(run(8, false, "yesterday")), "Zentrik 8.0 TOPS");
  EXPECT_EQ(trendHoverCaption(Json{{"score", 8}}), "Zentrik 8.0 TOPS");
}

TEST(TrendGeometryTest, Fills) {
  const Palette& p = palette();
  struct Case {
    bool highlighted;
    bool quick;
    Argb fill;
  };
  // A quick run is mixed closer to the background than a full one, 0.28 against 0.55, and stays
  // fainter under highlight, where a full run takes the pure accentHi.
  const Case cases[] = {
      {false, false, lerpColor(p.bg, p.accent, 0.55)},
      {false, true, lerpColor(p.bg, p.accent, 0.28)},
      {true, false, p.accentHi},
      {true, true, lerpColor(p.bg, p.accentHi, 0.5)},
  };
  for (const Case& c : cases)
    EXPECT_EQ(trendFill(p, run(1, c.quick), c.highlighted), c.fill)
        << c.highlighted << " " << c.quick;
}

TEST(TrendGeometryTest, HitTesting) {
  // Two runs at 312: slots of 31.2, columns of 16. The newest spans 296 .. 312, the older
  // 264.8 .. 280.8.
  const TrendGeometry g(runs({1, 2}), 312);
  // The hit is a column index counted from the newest, so 0 is the rightmost column; no value
  // means the pointer is over none.
  struct Case {
    double x;
    double y;
    std::optional<int> hit;
  };
  // The margin of 1.5 is half the 3-pixel gap that 24 runs leave, so the areas of neighbouring
  // columns meet there without overlapping. Here the limit is 296 - 1.5 = 294.5, and y counts from
  // 13 down to 41.
  const Case cases[] = {
      {300, 12, std::nullopt},  // the caption band
      {300, 13, 0},
      {300, 41, 0},
      {294.5, 20, 0},  // 1.5 pixels beside the column still hits
      {294.4, 20, std::nullopt},
      {288, 20, std::nullopt},  // between the columns
      {270, 20, 1},
      {100, 20, std::nullopt},  // no column there
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.x) + ", " + std::to_string(c.y));
    EXPECT_EQ(trendHit(g, c.x, c.y), c.hit);
  }
}

}  // namespace
}  // namespace zentrik
