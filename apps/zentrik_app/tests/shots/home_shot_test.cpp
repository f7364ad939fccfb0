// Screenshots of the home screen on the program's own Xvfb, over the real state holders and a
// scripted engine host, the animation stepped by hand from a seeded random source: idle with no
// history, idle with the previous run's ghost and a trend, in the middle of a run, with a
// settled score, and in the compact layout. Each is kept as an artefact and checked for the
// blocks' colours in the rectangles the layout gives them.
#include <QApplication>
#include <QSignalSpy>
#include <QTest>
#include <QVBoxLayout>

#include <gtest/gtest.h>

#include <string>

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
#include "screens/home/role_chips.h"
#include "screens/home/status_card.h"
#include "screens/home/trend_strip.h"
#include "screens/theme/layout.h"
#include "screens/theme/tokens.h"
#include "scripted_host.h"
#include "shots.h"
#include "test_support.h"
#include "window_helpers.h"

namespace zentrik {
namespace {

using namespace std::chrono_literals;
using testing::HomeHarness;
using testing::ScriptedHost;
using testing::TempDir;

const std::string kDot = "  \u00b7  ";

// A peak row and two networks on the CPU and the GPU.
Preview plan() {
  return testing::planOf({{"mobilenet_v3", "MobileNetV3-Large"}, {"resnet50", "ResNet-50"}});
}

// A record of the previous run: its best TOPS per bar.
Json previousRecord() {
  using testing::entryMap;
  return Json{{"targets", Json::array({Json{{"id", "onnxruntime:cpu"}, {"role", "cpu"}},
                                       Json{{"id", "onnxruntime:gpu"}, {"role", "gpu"}}})},
              {"entries", Json::array({entryMap("peak_512", "onnxruntime:cpu", "cpu", 2.4),
                                       entryMap("peak_512", "onnxruntime:gpu", "gpu", 5.1),
                                       entryMap("mobilenet_v3", "onnxruntime:cpu", "cpu", 0.9),
                                       entryMap("mobilenet_v3", "onnxruntime:gpu", "gpu", 1.7),
                                       entryMap("resnet50", "onnxruntime:cpu", "cpu", 1.2),
                                       entryMap("resnet50", "onnxruntime:gpu", "gpu", 3.3)})}};
}

class HomeShotTest : public testing::ScriptedHomeTest {
 protected:
  // The harness over the scripted host and its plan, with `history` as the run history.
  HomeHarness& harness(const Json& history = Json::array()) {
    host_->previewAnswer = plan();
    return ScriptedHomeTest::harness(history);
  }

  // Shows `window` at the content size the screen reports, once the plan is in.
  // `padding` is the screen's vertical padding in its layout, above and below the column.
  bool showAtContentSize(QWidget& window, HomeScreen& screen, int padding = 20) {
    QSignalSpy sizes(&screen, &HomeScreen::contentSizeChanged);
    window.resize(368, 800);
    window.show();
    if (!QTest::qWaitForWindowExposed(&window)) return false;
    // The plan may be reported before the column has taken its rows (a slow build lays out in
    // more turns of the event loop): the size that counts is the one that follows the column.
    if (!testing::pumpUntil([&] {
          return harness_->state().planned && !sizes.isEmpty() && sizes.last().at(1).toBool() &&
                 sizes.last().at(0).toSizeF().height() == screen.column().height() + 2 * padding;
        }))
      return false;
    // The X server confirms a resize in its own time, later on a loaded machine.
    const QSize wanted = sizes.last().at(0).toSizeF().toSize();
    window.resize(wanted);
    if (!testing::pumpUntil([&] { return window.size() == wanted; }))
      return false;
    testing::pumpFor(50ms);
    return true;
  }

  // The screen shown as its own window at its content size.
  HomeHarness& shown(const Json& history = Json::array()) {
    HomeHarness& h = harness(history);
    HomeScreen& screen = h.makeScreen();
    EXPECT_TRUE(showAtContentSize(screen, screen));
    return h;
  }

  QImage keep(QWidget& window, const char* name) {
    testing::pumpFor(30ms);
    const QImage shot = testing::shotOf(window);
    EXPECT_FALSE(testing::keepShot(shot, name).isEmpty());
    EXPECT_GT(testing::colourCount(shot), 40) << name << " looks blank";
    return shot;
  }

  static QRect in(QWidget& window, const QWidget& w) {
    return QRect(w.mapTo(&window, QPoint(0, 0)), w.size());
  }

  // Checks the blocks every home screen shows: the ground, the card's surface below its texts,
  // each chip's fill left of its label, the chart's tracks.
  void checkFrame(const QImage& shot, QWidget& window, HomeScreen& screen,
                  const std::vector<Argb>& chipFills) {
    const Palette& p = palette();
    EXPECT_GT(testing::shareOf(shot, QRect(0, 0, 20, shot.height()), p.bg), 0.99);
    const QRect card = in(window, screen.statusCard());
    EXPECT_EQ(card.width(), 312);
    EXPECT_EQ(card.left(), 28);
    EXPECT_GT(testing::shareOf(shot, QRect(card.left() + 3, card.bottom() - 9, card.width() - 6, 7),
                               p.surface),
              0.97);
    EXPECT_GT(
        testing::shareOf(shot, QRect(card.left(), card.top() + 5, 1, card.height() - 10), p.line),
        0.95);
    const QRect chips = in(window, screen.chips());
    const ChipRow row = chipRow(screen.motion().units, 312);
    ASSERT_EQ(row.chips.size(), chipFills.size());
    for (size_t i = 0; i < row.chips.size(); ++i) {
      const QRect fill(chips.left() + static_cast<int>(row.chips[i].x) + 5, chips.top() + 12, 8,
                       10);
      EXPECT_GT(testing::shareOf(shot, fill, chipFills[i]), 0.95) << "chip " << i;
    }
    // The track of the chart's last bar, right of anything drawn on it.
    const QRect chart = in(window, screen.liveChart());
    const HomeState& s = harness_->state();
    const LiveGeometry g =
        liveGeometry(static_cast<int>(s.rows.size()), static_cast<int>(s.units.size()));
    const double lastTop =
        18 + (s.rows.size() - 1) * (liveRowBlock(g, 2) + g.rowGap) + g.bar + g.gap;
    EXPECT_GT(
        testing::shareOf(shot,
                         QRect(chart.right() - 20, chart.top() + static_cast<int>(lastTop) + 1, 12,
                               static_cast<int>(g.bar) - 2),
                         p.surface),
        0.9);
  }

  // The run button's face left of its label.
  static double pillShare(const QImage& shot, QWidget& window, HomeScreen& screen, Argb colour) {
    const QRect pill = in(window, screen.pillButton());
    return testing::shareOf(shot, QRect(pill.left() + 12, pill.top() + 12, 24, 28), colour, 3);
  }
};

TEST_F(HomeShotTest, IdleWithNoHistory) {
  HomeHarness& h = shown();
  HomeScreen& screen = h.screen();
  h.run(2);
  const QImage shot = keep(screen, "home-idle");
  const Palette& p = palette();
  checkFrame(shot, screen, screen, {p.surface, p.surface, p.bg});
  EXPECT_GT(pillShare(shot, screen, screen, p.buttonIdle), 0.97);
  EXPECT_EQ(h.textOf("telemetry"), "no runs yet");
  EXPECT_EQ(h.textOf("progress-label"), "Ready" + kDot + "3 workloads" + kDot + "score v3.3");
  // The badge's tile and its brightest bar.
  const QRect badge = in(screen, screen.badge());
  EXPECT_EQ(badge.size(), QSize(148, 148));
  EXPECT_GT(
      testing::shareOf(shot, QRect(badge.left() + 105, badge.top() + 80, 10, 20), p.accentHi, 3),
      0.9);
}

TEST_F(HomeShotTest, IdleWithAGhostAndATrend) {
  Json history = Json::array();
  const double scores[] = {6.2, 7.9, 5.4, 8.8, 9.6};
  for (int i = 0; i < 5; ++i) {
    const std::string path = data_.file("results/run" + std::to_string(i) + ".json");
    std::filesystem::create_directories(data_.file("results"));
    testing::writeJsonFile(path, previousRecord());
    char created[40];
    std::snprintf(created, sizeof created, "2026-02-%02dT10:00:00+0100", i + 3);
    history.push_back(testing::historyEntry(path, scores[i], i == 2, created));
  }
  HomeHarness& h = shown(history);
  HomeScreen& screen = h.screen();
  ASSERT_TRUE(h.state().ghostShown);
  h.run(2);
  const QImage shot = keep(screen, "home-ghost-trend");
  const Palette& p = palette();
  checkFrame(shot, screen, screen, {p.surface, p.surface, p.bg});
  EXPECT_EQ(h.textOf("telemetry"), "Zentrik 9.6 TOPS" + kDot + "Feb 07");

  // The ghost of the peak row's GPU bar, the chart's largest, stands at its right end.
  const QRect chart = in(screen, screen.liveChart());
  const int gpuPeakY = chart.top() + 18 + 8 + 3 + 4;
  EXPECT_TRUE(testing::near(shot.pixel(chart.right(), gpuPeakY), p.dim));
  // The ghost legend's mark.
  EXPECT_TRUE(testing::near(shot.pixel(chart.left() + 76, chart.bottom() - 7), p.dim));

  // The trend: the newest column highlighted, the quick one paler than the full ones.
  const QRect trend = in(screen, screen.trendStrip());
  const TrendGeometry& g = screen.trendStrip().geometry();
  ASSERT_EQ(g.count(), 5);
  const auto column = [&](int i) {
    const int right = trend.left() + static_cast<int>(g.columnRight(i));
    return QRect(right - static_cast<int>(g.barW) + 2, trend.bottom() - 3,
                 static_cast<int>(g.barW) - 4, 2);
  };
  EXPECT_GT(testing::shareOf(shot, column(0), p.accentHi), 0.9);
  EXPECT_GT(testing::shareOf(shot, column(1), lerpColor(p.bg, p.accent, 0.55)), 0.9);
  EXPECT_GT(testing::shareOf(shot, column(2), lerpColor(p.bg, p.accent, 0.28)), 0.9);
}

TEST_F(HomeShotTest, InTheMiddleOfARun) {
  HomeHarness& h = shown();
  HomeScreen& screen = h.screen();
  QTest::mouseClick(&screen.pillButton(), Qt::LeftButton);
  ASSERT_EQ(h.controller().state().phase, RunPhase::running);
  HomeModel& home = h.home();
  home.setStatus("CPU (ONNX Runtime)", "cpu", "MobileNetV3-Large");
  home.postResult("peak", "cpu", 2.61, std::string("fp32"), "onnxruntime:cpu@peak");
  home.postResult("peak", "gpu", 5.47, std::string("fp16"), "onnxruntime:gpu@peak");
  home.postResult("mobilenet_v3", "cpu", 0.84, std::string("fp32"), "onnxruntime:cpu@mn");
  home.change({.telemetry = std::vector<std::string>{"MobileNetV3-Large \u00b7 CPU  0.84 TOPS" +
                                                     kDot + "3.52 ms" + kDot + "fp32"},
               .telemetryLoading = false,
               .telemetryColor = std::optional<Argb>(unitColor("cpu"))});
  home.beat(ProgressBeat{41});
  h.run(2.4);
  const QImage shot = keep(screen, "home-mid-run");
  const Palette& p = palette();
  const Argb activeFill = lerpColor(p.surface, unitColor("cpu"), 0.16);
  checkFrame(shot, screen, screen, {activeFill, p.surface, p.bg});

  // The CPU's bars in the CPU fill; the progress bar filled to 41 %.
  const QRect chart = in(screen, screen.liveChart());
  EXPECT_GT(
      testing::shareOf(shot, QRect(chart.left() + 78, chart.top() + 19, 30, 6), unitFill("cpu")),
      0.95);
  const int workloadTop = 18 + 19 + 9;  // below the peak row of two bars
  EXPECT_GT(testing::shareOf(shot, QRect(chart.left() + 78, chart.top() + workloadTop + 1, 20, 6),
                             unitFill("cpu")),
            0.95);
  const QRect bar = in(screen, screen.progressBlock().bar());
  EXPECT_GT(testing::shareOf(shot, QRect(bar.left() + 10, bar.top() + 1, 100, 4),
                             h.motion().barColor, 24),
            0.8);
  EXPECT_GT(testing::shareOf(shot, QRect(bar.left() + 200, bar.top() + 1, 100, 4), p.line), 0.95);
  // The run button no longer shows its idle colour.
  EXPECT_LT(pillShare(shot, screen, screen, p.buttonIdle), 0.1);
  EXPECT_EQ(h.textOf("pill-label"), "Stop Benchmark");
  EXPECT_EQ(h.textOf("progress-label"), "41%" + kDot + "00:02");
}

TEST_F(HomeShotTest, WithASettledScore) {
  HomeHarness& h = shown();
  HomeScreen& screen = h.screen();
  QTest::mouseClick(&screen.pillButton(), Qt::LeftButton);
  HomeModel& home = h.home();
  home.postResult("peak", "cpu", 2.61, std::string("fp32"), "onnxruntime:cpu@peak");
  home.postResult("peak", "gpu", 5.47, std::string("fp16"), "onnxruntime:gpu@peak");
  home.postResult("mobilenet_v3", "cpu", 0.84, std::string("fp32"), "onnxruntime:cpu@mn");
  home.postResult("mobilenet_v3", "gpu", 1.93, std::string("fp16"), "onnxruntime:gpu@mn");
  home.postResult("resnet50", "cpu", 1.31, std::string("fp32"), "onnxruntime:cpu@rn");
  home.postResult("resnet50", "gpu", 3.02, std::string("int8"), "onnxruntime:gpu@rn");
  h.run(1);
  // What the run session does when a run completes with a score.
  h.controller().finish(RunPhase::complete);
  home.change({.model = "Run complete",
               .targetTitle = "ZENTRIK SCORE",
               .lastTitle = "LAST RUN",
               .telemetryLoading = false,
               .activeUnit = kNoText,
               .progressText = "Complete" + kDot + "00:41",
               .titleScore = 4.87});
  home.beat(ProgressBeat{100});
  home.beat(CountUpBeat{4.87,
                        {"Zentrik 4.87 TOPS" + kDot + "new best" + kDot + "GPU (ONNX Runtime)",
                         "Zentrik 4.87 TOPS" + kDot + "new best"},
                        "4.9 TOPS",
                        true,
                        false});
  h.run(0.5);
  EXPECT_EQ(h.textOf("card-processor"), "4.1 TOPS");  // counting up
  h.run(3);
  const QImage shot = keep(screen, "home-settled");
  const Palette& p = palette();
  checkFrame(shot, screen, screen, {p.surface, p.surface, p.bg});
  EXPECT_EQ(h.textOf("card-processor"), "4.9 TOPS");
  EXPECT_EQ(h.textOf("telemetry"), "Zentrik 4.87 TOPS" + kDot + "new best");
  EXPECT_EQ(screen.title(), "Zentrik \u2014 4.9 TOPS");
  EXPECT_GT(pillShare(shot, screen, screen, p.buttonIdle), 0.97);
  // The progress bar full, in the accent.
  const QRect bar = in(screen, screen.progressBlock().bar());
  EXPECT_GT(testing::shareOf(shot, QRect(bar.left() + 10, bar.top() + 1, 290, 4), p.accent, 3),
            0.95);
  // The best bar of a row shows its value in `text` after it.
  const QRect chart = in(screen, screen.liveChart());
  EXPECT_GT(
      testing::shareOf(shot, QRect(chart.left() + 78, chart.top() + 19, 40, 6), unitFill("cpu")),
      0.95);
}

TEST_F(HomeShotTest, TheCompactLayout) {
  HomeHarness& h = harness();
  QWidget window;
  new LayoutScope(&window, ZkLayout{true, 312, 28});
  auto* frame = new QVBoxLayout(&window);
  frame->setContentsMargins(0, 0, 0, 0);
  HomeScreen& screen = h.makeScreen(&window);
  frame->addWidget(&screen);
  ASSERT_TRUE(showAtContentSize(window, screen, 12));
  QSignalSpy sizes(&screen, &HomeScreen::contentSizeChanged);
  h.run(2);
  // The column may grow as the frames settle; the window follows the last size reported, as
  // the shell's window behaviour does.
  if (!sizes.isEmpty()) {
    const QSize wanted = sizes.last().at(0).toSizeF().toSize();
    window.resize(wanted);
    ASSERT_TRUE(testing::pumpUntil([&] { return window.size() == wanted; }));
  }
  const QImage shot = keep(window, "home-compact");
  const Palette& p = palette();
  checkFrame(shot, window, screen, {p.surface, p.surface, p.bg});
  EXPECT_EQ(screen.badge().size(), QSize(88, 88));
  EXPECT_EQ(shot.height(), screen.column().height() + 24);
  EXPECT_EQ(in(window, screen.badge()).top(), 12);
  EXPECT_GT(pillShare(shot, window, screen, p.buttonIdle), 0.97);
  EXPECT_EQ(screen.progressBlock().energy().height(), 20);
}

}  // namespace
}  // namespace zentrik
