// The home screen offscreen over the real state holders (home model, run controller, run
// session, history store) and a scripted engine host, its animation stepped by hand: the plan
// preview after the first paint, the measured size, the chart's and the trend strip's pointer,
// the last-result block, the quiet actions, the run button through a run, beats and the
// count-up, the window title and the window's lifecycle.
#include <QAccessible>
#include <QApplication>
#include <QGuiApplication>
#include <QSignalSpy>
#include <QTest>
#include <QVBoxLayout>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "engine_host_support.h"
#include "home_harness.h"
#include "install_consent.h"
#include "run_maps.h"
#include "screens/home/brand_badge.h"
#include "screens/home/last_result.h"
#include "screens/home/live_chart.h"
#include "screens/home/live_geometry.h"
#include "screens/home/pill_button.h"
#include "screens/home/progress_block.h"
#include "screens/home/quiet_actions.h"
#include "screens/home/role_chips.h"
#include "screens/home/trend_strip.h"
#include "screens/theme/layout.h"
#include "screens/theme/text_fit.h"
#include "screens/theme/tokens.h"
#include "screens/widgets/text_control.h"
#include "scripted_host.h"
#include "state/history/history_store.h"
#include "test_support.h"
#include "window_helpers.h"

namespace zentrik {
namespace {

using namespace std::chrono_literals;
using testing::HomeHarness;
using testing::ScriptedHost;
using testing::TempDir;

const std::string kDot = "  \u00b7  ";

// A plan with a peak row and one network, on the CPU and the GPU.
Preview twoRowPlan() {
  return testing::planOf({{"mobilenet", "MobileNetV3"}});
}

Json historyOf(std::initializer_list<double> scores) {
  Json list = Json::array();
  int day = 1;
  for (double score : scores) {
    char created[40];
    std::snprintf(created, sizeof created, "2026-01-%02dT10:00:00+0100", day++);
    list.push_back(testing::historyEntry("/nowhere/run.json", score, false, created));
  }
  return list;
}

class HomeScreenTest : public testing::ScriptedHomeTest {
 protected:
  // The harness with its screen shown and the plan preview in.
  HomeHarness& shown(const Json& history = Json::array()) {
    HomeHarness& h = harness(history);
    h.makeScreen();
    EXPECT_TRUE(h.show());
    EXPECT_TRUE(testing::pumpUntil([&] { return h.state().planned; }));
    return h;
  }
};

TEST_F(HomeScreenTest, ThePlanPreviewComesAfterTheFirstPaint) {
  HomeHarness& h = harness();
  HomeScreen& screen = h.makeScreen();
  QSignalSpy sizes(&screen, &HomeScreen::contentSizeChanged);
  testing::pumpFor(50ms);
  // Not painted yet: nothing asked, the chart waits for its plan.
  EXPECT_TRUE(host_->previewConfigs.empty());
  EXPECT_EQ(liveEmptyText(h.state()), "preparing\u2026");
  EXPECT_EQ(h.textOf("progress-label"), "Preparing\u2026");

  ASSERT_TRUE(h.show());
  ASSERT_TRUE(testing::pumpUntil([&] { return h.state().planned; }));
  EXPECT_EQ(host_->previewConfigs.size(), 1u);
  EXPECT_EQ(liveEmptyText(h.state()), "no workload pack installed");
  EXPECT_EQ(h.textOf("progress-label"), "Ready" + kDot + "no workload pack installed");

  // The size went out before the plan and, the column unchanged, again once it arrived.
  ASSERT_TRUE(testing::pumpUntil([&] { return !sizes.isEmpty() && sizes.last().at(1).toBool(); }));
  EXPECT_FALSE(sizes.first().at(1).toBool());
  const QSizeF size = sizes.last().at(0).toSizeF();
  EXPECT_EQ(size, QSizeF(368, screen.column().height() + 40));

  // Later paints ask nothing more.
  screen.update();
  testing::pumpFor(50ms);
  EXPECT_EQ(host_->previewConfigs.size(), 1u);
}

TEST_F(HomeScreenTest, TheReportedSizeFollowsTheColumn) {
  host_->previewAnswer = twoRowPlan();
  HomeHarness& h = harness();
  HomeScreen& screen = h.makeScreen();
  QSignalSpy sizes(&screen, &HomeScreen::contentSizeChanged);
  ASSERT_TRUE(h.show());
  // The plan may be reported before the column has taken its rows (a slow build lays out in
  // more turns of the event loop); the report that follows the column is the one that counts.
  ASSERT_TRUE(testing::pumpUntil([&] {
    return !sizes.isEmpty() && sizes.last().at(1).toBool() &&
           sizes.last().at(0).toSizeF().height() == screen.column().height() + 40;
  }));
  // Before the plan the chart held one empty row; the plan's two rows make the column taller.
  const double before = sizes.first().at(0).toSizeF().height();
  const double after = sizes.last().at(0).toSizeF().height();
  EXPECT_FALSE(sizes.first().at(1).toBool());
  EXPECT_EQ(after - before, liveChartHeight(2, false, 2) - liveChartHeight(0, false, 3));
  // A box line makes it taller again, reported at once.
  const qsizetype reports = sizes.size();
  h.home().change({.boxLine = true});
  ASSERT_TRUE(testing::pumpUntil([&] { return sizes.size() > reports; }));
  EXPECT_EQ(sizes.last().at(0).toSizeF().height(), after + 14);
}

TEST_F(HomeScreenTest, CompactAndRegularLayouts) {
  struct Case {
    bool compact;
    int badge;
    double padding;  // above and below the column, each
  };
  const Case cases[] = {{true, 88, 12}, {false, 148, 20}};
  HomeHarness& h = harness();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.compact ? "compact" : "regular");
    QWidget window;
    new LayoutScope(&window, ZkLayout{c.compact, 312, 28});
    auto* frame = new QVBoxLayout(&window);
    frame->setContentsMargins(0, 0, 0, 0);
    HomeScreen& screen = h.makeScreen(&window);
    frame->addWidget(&screen);
    QSignalSpy sizes(&screen, &HomeScreen::contentSizeChanged);
    window.resize(368, 800);
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    ASSERT_TRUE(testing::pumpUntil([&] { return !sizes.isEmpty(); }));
    EXPECT_TRUE(screen.compact() == c.compact);
    EXPECT_EQ(screen.badge().size(), QSize(c.badge, c.badge));
    EXPECT_DOUBLE_EQ(h.motion().energyHeight, c.compact ? 20 : 34);
    EXPECT_EQ(sizes.last().at(0).toSizeF(), QSizeF(368, screen.column().height() + 2 * c.padding));
    h.dropScreen();
  }
}

TEST_F(HomeScreenTest, AScreenPlacedUnderACompactLayoutLaterTakesIt) {
  HomeHarness& h = harness();
  HomeScreen& screen = h.makeScreen();  // no parent yet: the regular layout
  EXPECT_FALSE(screen.compact());
  QWidget window;
  new LayoutScope(&window, ZkLayout{true, 312, 28});
  auto* frame = new QVBoxLayout(&window);
  frame->addWidget(&screen);
  EXPECT_TRUE(screen.compact());
  EXPECT_EQ(screen.badge().size(), QSize(88, 88));
  EXPECT_EQ(screen.progressBlock().energy().height(), 20);
  // Sparks start in the middle of the strip as it is now.
  h.motion().burst(0xFF4FC3F7, 4, 1.0);
  for (const Spark& spark : h.motion().sparks) EXPECT_DOUBLE_EQ(spark.y, 10);
  h.dropScreen();
}

TEST_F(HomeScreenTest, PointingAtTheChartsBars) {
  host_->previewAnswer = twoRowPlan();
  HomeHarness& h = shown();
  ASSERT_EQ(h.state().rows.size(), 2u);
  h.home().postResult("mobilenet", "cpu", 12.5, std::string("int8"), "ort-cpu@a");
  h.home().postResult("mobilenet", "gpu", 7.5, std::string("fp16"), "ort-gpu@a");
  // Ghost values of the previous run for both bars.
  h.home().update([](const HomeState& s) {
    HomeState next = s;
    next.ghost.tops.set({"mobilenet", "cpu"}, 10);
    next.ghost.tops.set({"mobilenet", "gpu"}, 10);
    return next;
  });
  h.run(3);
  LiveChart& chart = h.screen().liveChart();
  const auto& bars = h.motion().bars;
  const BarMotion& cpuBar = bars.at(Motion::barKey("mobilenet", "cpu"));
  EXPECT_DOUBLE_EQ(cpuBar.value, cpuBar.target);

  // Two rows of two units: bars 8 thick, 3 apart; the workload row starts at 18 + 19 + 9.
  const double cpuY = 46 + 4;
  const double gpuY = 46 + 11 + 4;
  const Argb cpuFill = unitFill("cpu");
  testing::pointerAt(chart, QPointF(200, cpuY));
  ASSERT_EQ(chart.hover(), (BarKey{"mobilenet", "cpu"}));
  EXPECT_EQ(chart.cursor().shape(), Qt::PointingHandCursor);
  const auto label = [&](const BarKey& bar) {
    const double end = 76 + bars.at(Motion::barKey(bar.row, bar.unit)).value;
    return liveValueLabel(h.state(), bar, chart.hover() == bar, end, chart.width())->text;
  };
  EXPECT_EQ(label({"mobilenet", "cpu"}), "12.50 int8  +25%");
  EXPECT_TRUE(testing::near(testing::pixelAt(chart, QPoint(80, static_cast<int>(cpuY))),
                            lerpColor(cpuFill, kWhite, 0.28)));

  // Between the two bars nothing is hit; the bar left fades its highlight out.
  testing::pointerAt(chart, QPointF(200, cpuY + 5.5));
  EXPECT_EQ(chart.hover(), std::nullopt);
  EXPECT_EQ(chart.cursor().shape(), Qt::ArrowCursor);
  EXPECT_TRUE(h.motion().flashes.count("barfill:mobilenet:cpu"));
  h.run(0.4);
  EXPECT_TRUE(testing::near(testing::pixelAt(chart, QPoint(80, static_cast<int>(cpuY))), cpuFill));

  testing::pointerAt(chart, QPointF(10, gpuY));  // any x over the chart
  ASSERT_EQ(chart.hover(), (BarKey{"mobilenet", "gpu"}));
  EXPECT_EQ(label({"mobilenet", "gpu"}), "7.50  -25%");
  // The peak row's bars have no value: nothing to hover there.
  testing::pointerAt(chart, QPointF(200, 22));
  EXPECT_EQ(chart.hover(), std::nullopt);
  EXPECT_EQ(chart.cursor().shape(), Qt::ArrowCursor);

  // A hovered bar that loses its value is let go; leaving the chart lets go too.
  testing::pointerAt(chart, QPointF(200, cpuY));
  ASSERT_TRUE(chart.hover());
  h.home().resetChart();
  EXPECT_EQ(chart.hover(), std::nullopt);
  h.home().postResult("mobilenet", "cpu", 3, std::nullopt, "ort-cpu@a");
  testing::pointerAt(chart, QPointF(200, cpuY));
  ASSERT_TRUE(chart.hover());
  testing::pointerLeaves(chart);
  EXPECT_EQ(chart.hover(), std::nullopt);
  EXPECT_EQ(chart.accessibleName().toStdString(), "Live TOPS: mobilenet CPU 3.00");
}

TEST_F(HomeScreenTest, ClickingATrendColumnOpensItsRun) {
  HomeHarness& h = shown(historyOf({4, 6, 8}));
  TrendStrip& trend = h.screen().trendStrip();
  ASSERT_EQ(trend.geometry().count(), 3);
  // The newest column spans 296 .. 312, the one before 264.8 .. 280.8.
  struct Case {
    QPoint at;
    std::optional<double> opened;
  };
  const Case cases[] = {
      {QPoint(304, 30), 8},
      {QPoint(272, 30), 6},
      {QPoint(288, 30), std::nullopt},  // between two columns
      {QPoint(304, 10), std::nullopt},  // the caption band
      {QPoint(40, 30), std::nullopt},   // no column there
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.at.x());
    h.runsOpened.clear();
    QTest::mouseClick(&trend, Qt::LeftButton, {}, c.at);
    if (c.opened) {
      ASSERT_EQ(h.runsOpened.size(), 1u);
      EXPECT_EQ(h.runsOpened.front().at("score"), *c.opened);
    } else {
      EXPECT_TRUE(h.runsOpened.empty());
    }
  }
  testing::pointerAt(trend, QPointF(304, 30));
  EXPECT_EQ(trend.hover(), 0);
  EXPECT_EQ(trend.cursor().shape(), Qt::PointingHandCursor);
  EXPECT_EQ(trend.accessibleName().toStdString(), "Score trend: 3 runs" + kDot + "best 8.0 TOPS");
}

TEST_F(HomeScreenTest, ANewRunWhileAColumnIsHoveredRisesTheColumnsAgain) {
  HomeHarness& h = shown(historyOf({4, 6, 8, 2, 5, 7}));
  TrendStrip& trend = h.screen().trendStrip();
  testing::pointerAt(trend, QPointF(304, 30));
  ASSERT_EQ(trend.hover(), 0);

  // The run session saves a run, reloads the history and beats the rise.
  testing::writeJsonFile(data_.file("history_v2.json"), historyOf({4, 6, 8, 2, 5, 7, 10}));
  h.app().app().history().reload();
  h.home().beat(TrendRiseBeat{});
  EXPECT_EQ(trend.hover(), std::nullopt);
  EXPECT_EQ(trend.cursor().shape(), Qt::ArrowCursor);
  ASSERT_EQ(trend.geometry().count(), 7);
  const Motion& m = h.motion();
  ASSERT_TRUE(m.trendRiseAt.has_value());
  for (const TrendColumn& column : m.trend) EXPECT_LE(column.height, 2);
  ASSERT_TRUE(m.flashColor("trend:0"));
  EXPECT_EQ(*m.flashColor("trend:0"), kWhite);

  // Newest first: a quarter second in, the newest has grown further than the oldest.
  h.run(0.3);
  ASSERT_EQ(m.trend.size(), 7u);
  EXPECT_GT(m.trend[0].height / m.trend[0].target, m.trend[6].height / m.trend[6].target);
  EXPECT_GT(m.trend[0].height, 2);
  h.run(2);
  EXPECT_FALSE(m.trendRiseAt.has_value());
  const std::vector<double> targets = trendTargetHeights(trend.geometry());
  for (size_t i = 0; i < targets.size(); ++i) EXPECT_DOUBLE_EQ(m.trend[i].height, targets[i]);
}

TEST_F(HomeScreenTest, TheLastResultBlock) {
  HomeHarness& h = shown();
  struct Case {
    std::string lastTitle;
    std::optional<std::string> uploadNote;
    std::string shown;
  };
  const Case cases[] = {
      {"LAST RUN", std::nullopt, "LAST RUN"},
      {"LAST RUN", "sent" + kDot + "ABCD-EFGH-JKLM",
       "LAST RUN" + kDot + "SENT" + kDot + "ABCD-EFGH-JKLM"},
      {"LAST RUN", std::string("queued"), "LAST RUN" + kDot + "QUEUED"},
      {"LAST RESULT", std::string("sent"), "LAST RESULT"},
  };
  for (const Case& c : cases) {
    h.home().change({.lastTitle = c.lastTitle, .uploadNote = c.uploadNote});
    EXPECT_EQ(h.textOf("last-title"), c.shown);
  }

  // The telemetry line shows the first candidate that fits, in the state's colour.
  const std::string wide(200, 'W');
  h.home().change({.telemetry = std::vector<std::string>{wide, "short line"},
                   .telemetryColor = std::optional<Argb>(0xFF4FC3F7)});
  EXPECT_EQ(h.textOf("telemetry"), "short line");
  EXPECT_EQ(h.text("telemetry").color(), toQColor(0xFF4FC3F7));
  h.home().change({.telemetry = std::vector<std::string>{}, .telemetryColor = kNoColor});
  EXPECT_EQ(h.textOf("telemetry"), "");
  EXPECT_EQ(h.text("telemetry").color(), zk().dim);

  // A box line without a note is an empty third line; a long note is cut.
  LastResult& block = h.screen().lastResult();
  const ZkText& box = h.text("box-note");
  EXPECT_FALSE(box.isVisibleTo(&block));
  const int twoLines = block.sizeHint().height();
  h.home().change({.boxLine = true});
  EXPECT_TRUE(box.isVisibleTo(&block));
  EXPECT_EQ(h.textOf("box-note"), "");
  EXPECT_EQ(block.sizeHint().height(), twoLines + 14);
  h.home().change({.boxNote = std::string(120, 'x')});
  EXPECT_TRUE(box.text().endsWith(QChar(0x2026)));
}

TEST_F(HomeScreenTest, TheFirstMeasurementsDotsCycle) {
  HomeHarness& h = shown();
  QTest::mouseClick(&h.screen().pillButton(), Qt::LeftButton);
  ASSERT_EQ(h.controller().state().phase, RunPhase::running);
  ASSERT_TRUE(h.state().telemetryLoading);
  std::vector<size_t> dots;
  for (int i = 0; i < 8; ++i) {
    const std::string line = h.textOf("telemetry");
    ASSERT_EQ(line.rfind("first measurement in progress", 0), 0u) << line;
    dots.push_back(line.size() - std::string("first measurement in progress").size());
    h.step(0.42);
  }
  // A dot more at each step of 0.42 s (2.4 a second), back to one after three.
  for (size_t i = 1; i < dots.size(); ++i) EXPECT_EQ(dots[i], dots[i - 1] % 3 + 1) << i;
}

TEST_F(HomeScreenTest, TheQuietActions) {
  HomeHarness& h = shown();
  QuietActions& quiet = h.screen().quietActions();
  const auto visible = [&] {
    std::vector<std::string> keys;
    for (QuietLink* link : {&quiet.reports(), &quiet.openLog(), &quiet.quit()})
      if (link->isVisibleTo(&quiet)) keys.push_back(link->objectName().toStdString());
    return keys;
  };
  // No report, no history, no failure log: "Quit Zentrik" alone.
  EXPECT_EQ(visible(), (std::vector<std::string>{"quit"}));
  h.screen().setHasReports(true);
  EXPECT_EQ(visible(), (std::vector<std::string>{"view-report", "quit"}));
  h.home().change({.errorLog = std::string("/data/last_error.txt")});
  EXPECT_EQ(visible(), (std::vector<std::string>{"view-report", "open-log", "quit"}));
  testing::pumpFor(20ms);

  QTest::mouseClick(&quiet.openLog(), Qt::LeftButton);
  QTest::mouseClick(&quiet.reports(), Qt::LeftButton);
  QTest::mouseClick(&quiet.quit(), Qt::LeftButton);
  EXPECT_EQ(h.pathsOpened, std::vector<std::string>{"/data/last_error.txt"});
  EXPECT_EQ(h.reportsAsked, 1);
  EXPECT_EQ(h.quitsAsked, 1);

  h.home().change({.errorLog = kNoText});
  h.screen().setHasReports(false);
  EXPECT_EQ(visible(), (std::vector<std::string>{"quit"}));
}

TEST_F(HomeScreenTest, TheRunButtonThroughARun) {
  HomeHarness& h = shown();
  PillButton& pill = h.screen().pillButton();
  Motion& m = h.motion();
  EXPECT_EQ(h.textOf("pill-label"), "Run Benchmark");
  EXPECT_EQ(pill.accessibleName(), "Run Benchmark");
  EXPECT_EQ(pill.cursor().shape(), Qt::PointingHandCursor);

  // Escape while idle: the controller ignores it, the press look still shows.
  h.screen().press(true);
  EXPECT_EQ(h.controller().state().phase, RunPhase::idle);
  EXPECT_EQ(pill.faceTop(), 3);
  h.run(0.3);
  EXPECT_EQ(pill.faceTop(), 2);

  // A click starts the run; for 0.6 s a press is ignored and looks like nothing.
  QTest::mouseClick(&pill, Qt::LeftButton);
  ASSERT_EQ(h.controller().state().phase, RunPhase::running);
  ASSERT_TRUE(m.runStart);
  EXPECT_EQ(pill.cursor().shape(), Qt::ArrowCursor);
  h.run(0.3);
  QTest::mouseClick(&pill, Qt::LeftButton);
  EXPECT_EQ(h.controller().state().phase, RunPhase::running);
  EXPECT_EQ(h.controller().state().armUntil, 0);
  EXPECT_EQ(pill.faceTop(), 2);
  EXPECT_EQ(h.textOf("pill-label"), "Stop Benchmark");

  // After the grace a click arms the stop.
  h.run(0.4);
  EXPECT_EQ(pill.cursor().shape(), Qt::PointingHandCursor);
  QTest::mouseClick(&pill, Qt::LeftButton);
  EXPECT_EQ(h.textOf("pill-label"), "Click again to stop");
  EXPECT_NEAR(m.armedUntil - m.now, RunController::kArmSeconds, 1e-9);

  // The arm lapses: "Stop Benchmark" fades from `text` to `muted`.
  h.run(2.6);
  EXPECT_EQ(h.textOf("pill-label"), "Stop Benchmark");
  ASSERT_TRUE(m.flashColor("btntext"));
  h.run(0.3);
  const QColor fading = h.text("pill-label").color();
  EXPECT_NE(fading, zk().text);
  EXPECT_NE(fading, zk().muted);
  EXPECT_EQ(fading, toQColor(*m.flashColor("btntext")));

  // A new arm drops the fading at once; a second click inside the window stops.
  QTest::mouseClick(&pill, Qt::LeftButton);
  EXPECT_FALSE(m.flashColor("btntext"));
  EXPECT_EQ(h.text("pill-label").color(), zk().text);
  h.run(1);
  QTest::mouseClick(&pill, Qt::LeftButton);
  EXPECT_EQ(h.controller().state().phase, RunPhase::stopping);
  EXPECT_EQ(h.textOf("pill-label").rfind("Stopping.", 0), 0u);
  EXPECT_EQ(pill.cursor().shape(), Qt::ArrowCursor);
  // While stopping the pointer going down shows nothing; after 3 s the countdown.
  const double before = m.pressedUntil;
  h.screen().pressBeat();
  EXPECT_EQ(m.pressedUntil, before);
  h.run(3.05);
  EXPECT_EQ(h.textOf("pill-label"), "Stopping\u2026 (forcing in 12 s)");
  EXPECT_EQ(pill.accessibleName(), "Stopping\u2026 (forcing in 12 s)");
}

TEST_F(HomeScreenTest, EscapeArmsWithItsOwnLabel) {
  HomeHarness& h = shown();
  h.screen().press();
  ASSERT_EQ(h.controller().state().phase, RunPhase::running);
  h.run(0.7);
  h.screen().press(true);
  EXPECT_EQ(h.textOf("pill-label"), "Esc again to stop");
  EXPECT_EQ(h.motion().now + 0.18, h.motion().pressedUntil);
  h.screen().press(true);
  EXPECT_EQ(h.controller().state().phase, RunPhase::stopping);
}

TEST_F(HomeScreenTest, ARunGoingAtSetUpStartsTheRunAnimation) {
  HomeHarness& h = harness();
  ASSERT_EQ(h.app().press(), PressOutcome::started);
  HomeScreen& screen = h.makeScreen();
  const Motion& m = screen.motion();
  EXPECT_TRUE(m.running);
  ASSERT_TRUE(m.runStart.has_value());
  EXPECT_EQ(*m.runStart, m.now);
  EXPECT_EQ(m.progress, 0);
  EXPECT_TRUE(h.ticking());
  EXPECT_EQ(h.textOf("progress-label"), "0%" + kDot + "00:00");
  EXPECT_EQ(h.textOf("pill-label"), "Stop Benchmark");
  h.run(62.1, 0.1);
  EXPECT_EQ(h.textOf("progress-label"), "0%" + kDot + "01:02");
}

TEST_F(HomeScreenTest, AScoreCountsUpThenSettles) {
  struct Case {
    bool newBest;
    bool reduceMotion;
    size_t sparks;
  };
  const Case cases[] = {{true, false, 30}, {true, true, 0}, {false, false, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.newBest ? "new best" : "not best") +
                 (c.reduceMotion ? ", reduced motion" : ""));
    HomeHarness& h = shown();
    Motion& m = h.motion();
    m.reduceMotion = c.reduceMotion;
    h.home().change({.targetTitle = "ZENTRIK SCORE"});
    const CountUpBeat beat{
        12.3, {"Zentrik 12.3 TOPS" + kDot + "new best"}, "12.3 TOPS", c.newBest, false};
    h.home().beat(beat);
    EXPECT_EQ(h.textOf("card-processor"), "0.0 TOPS");
    EXPECT_EQ(h.textOf("telemetry"), "Zentrik  0.0 TOPS");
    EXPECT_EQ(h.text("telemetry").color(), zk().text);
    h.step(0.55);
    EXPECT_EQ(h.textOf("card-processor"), "10.8 TOPS");  // 87.5 % of the way
    EXPECT_EQ(h.textOf("telemetry"), "Zentrik  10.8 TOPS");
    h.run(0.6);
    // Settled: the home state holds the score; the texts flash.
    EXPECT_EQ(h.state().processor, "12.3 TOPS");
    EXPECT_EQ(h.state().telemetry, beat.lines);
    EXPECT_EQ(h.state().telemetryColor, std::optional<Argb>(0xFFF4F5F7));
    EXPECT_EQ(h.textOf("card-processor"), "12.3 TOPS");
    EXPECT_EQ(h.textOf("telemetry"), beat.lines.front());
    EXPECT_TRUE(m.flashes.count("processor"));
    EXPECT_EQ(m.flashes.count("telemetry") == 1, c.newBest);
    EXPECT_EQ(m.sparks.size(), c.sparks);
    harness_.reset();
  }
}

TEST_F(HomeScreenTest, ASecondCountUpReplacesTheFirst) {
  HomeHarness& h = shown();
  h.home().beat(CountUpBeat{5, {"five"}, "5.0 TOPS", false, false});
  h.step(0.5);
  h.home().beat(CountUpBeat{9, {"nine"}, "9.0 TOPS", false, true});
  EXPECT_EQ(h.textOf("telemetry"), "Zentrik  0.0 TOPS  partial");
  h.run(1.2);
  EXPECT_EQ(h.state().processor, "9.0 TOPS partial");
  EXPECT_EQ(h.state().telemetry, std::vector<std::string>{"nine"});
}

TEST_F(HomeScreenTest, BeatsStartTheirAnimations) {
  HomeHarness& h = shown();
  Motion& m = h.motion();
  h.home().beat(ProgressBeat{140});
  EXPECT_EQ(m.progressTarget, 100);
  h.home().beat(BurstBeat{0xFF4FC3F7, 9, 0.55});
  EXPECT_EQ(m.sparks.size(), 9u);
  h.home().beat(FlashBeat{"model", 0xFF4FC3F7, 0xFFF4F5F7, 1.0});
  EXPECT_EQ(m.flashColor("model"), std::optional<Argb>(0xFF4FC3F7));
  EXPECT_EQ(h.text("card-model").color(), toQColor(0xFF4FC3F7));
  m.reduceMotion = true;
  h.home().beat(BurstBeat{0xFF4FC3F7, 16, 0.8});
  EXPECT_EQ(m.sparks.size(), 9u);
}

TEST_F(HomeScreenTest, TheUnitsAndTheActiveUnit) {
  host_->previewAnswer = twoRowPlan();
  HomeHarness& h = shown();
  const Motion& m = h.motion();
  ASSERT_EQ(m.units.size(), 2u);
  EXPECT_EQ(m.units[0].id, "cpu");
  EXPECT_EQ(h.screen().chips().accessibleName(), "No unit active");
  h.home().setStatus("CPU (ONNX Runtime)", "cpu", "MobileNetV3");
  EXPECT_EQ(m.activeUnit, std::optional<std::string>("cpu"));
  EXPECT_EQ(m.unitColorTarget, unitColor("cpu"));
  h.step(0.1);
  EXPECT_EQ(h.screen().chips().accessibleName(), "CPU active");
  h.home().change({.activeUnit = kNoText});
  EXPECT_EQ(m.activeUnit, std::nullopt);
  EXPECT_EQ(m.unitColorTarget, 0xFF3E7A4Eu);
}

TEST_F(HomeScreenTest, TheWindowTitleFollowsTheRun) {
  HomeHarness& h = shown();
  QSignalSpy titles(&h.screen(), &HomeScreen::titleChanged);
  EXPECT_EQ(h.screen().title(), "Zentrik");
  h.screen().press();
  ASSERT_EQ(h.controller().state().phase, RunPhase::running);
  h.home().beat(ProgressBeat{41.7});
  h.run(3);
  EXPECT_EQ(h.screen().title(), "Zentrik \u2014 41%");

  h.home().change({.titleScore = 12.34, .titlePartial = true});
  h.controller().finish(RunPhase::complete);
  EXPECT_EQ(h.screen().title(), "Zentrik \u2014 12.3 TOPS (partial)");
  h.run(1);

  // Every change was told once: no title twice in a row.
  ASSERT_GE(titles.size(), 3);
  EXPECT_EQ(titles.first().at(0).toString(), "Zentrik \u2014 0%");
  EXPECT_EQ(titles.last().at(0).toString(), "Zentrik \u2014 12.3 TOPS (partial)");
  for (qsizetype i = 1; i < titles.size(); ++i)
    EXPECT_NE(titles[i].at(0).toString(), titles[i - 1].at(0).toString());
}

TEST_F(HomeScreenTest, WhatAssistiveTechnologyReads) {
  HomeHarness& h = shown();
  HomeScreen& screen = h.screen();
  const auto read = [](QWidget& w, QAccessible::Text kind = QAccessible::Name) {
    QAccessibleInterface* face = QAccessible::queryAccessibleInterface(&w);
    return face != nullptr ? face->text(kind).toStdString() : std::string("<none>");
  };
  ProgressBar& bar = screen.progressBlock().bar();
  h.motion().progress = 49.5;
  EXPECT_EQ(read(bar), "Benchmark progress");
  EXPECT_EQ(read(bar, QAccessible::Value), "50%");
  EXPECT_EQ(QAccessible::queryAccessibleInterface(&bar)->role(), QAccessible::ProgressBar);
  EXPECT_EQ(read(screen.pillButton()), "Run Benchmark");
  EXPECT_EQ(QAccessible::queryAccessibleInterface(&screen.pillButton())->role(),
            QAccessible::Button);
  EXPECT_EQ(read(screen.badge()), "Zentrik");
  EXPECT_EQ(read(screen.chips()), "No unit active");
  EXPECT_EQ(read(screen.trendStrip()), "Score trend: no recorded runs yet");
  EXPECT_EQ(read(screen.liveChart()), "Live TOPS: ");
  EXPECT_EQ(read(h.text("tagline")), tracked("CROSS-PLATFORM NPU BENCHMARK").toStdString());
}

TEST_F(HomeScreenTest, TheWindowsLifecycleDrivesTheTicker) {
  HomeHarness& h = shown();
  Motion& m = h.motion();
  h.run(5);
  ASSERT_FALSE(h.ticking());
  h.screen().hide();
  EXPECT_TRUE(m.hidden);
  m.poke();
  EXPECT_FALSE(h.ticking());
  h.screen().show();
  EXPECT_FALSE(m.hidden);
  EXPECT_TRUE(h.ticking());

  emit qApp->applicationStateChanged(Qt::ApplicationInactive);
  EXPECT_TRUE(m.inactive);
  emit qApp->applicationStateChanged(Qt::ApplicationActive);
  EXPECT_FALSE(m.inactive);
}

}  // namespace
}  // namespace zentrik
