// Screenshots of the about, settings and reports panels over the main window on the program's
// own Xvfb, kept as artefacts and checked for the card, switch, button and text colours where
// the layout puts them.
#include <QApplication>
#include <QTest>

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>

#include "engine_host_support.h"
#include "event_pump.h"
#include "json/settings.h"
#include "manual_ticker.h"
#include "run/history.h"
#include "screens/motion/motion.h"
#include "screens/motion/motion_scope.h"
#include "screens/panels/about_panel.h"
#include "screens/panels/reports_panel.h"
#include "screens/panels/settings_panel.h"
#include "screens/panels/show_panel.h"
#include "screens/theme/tokens.h"
#include "screens/widgets/panel_button.h"
#include "screens/widgets/zk_switch.h"
#include "screens/widgets/zk_text.h"
#include "shots.h"
#include "state/host/app_container.h"
#include "state/host/local_engine_host.h"
#include "test_support.h"
#include "window_helpers.h"

namespace zentrik {
namespace {

using namespace std::chrono_literals;

// `app` is not built in the constructor but in start(), so a test can first write its settings,
// history and report files under `data`. `window` is declared last and goes first, before the
// `motion` and `app` that its panels use.
class PanelShot : public ::testing::Test {
 protected:
  PanelShot() : motion(tickers.factory(), zentrik::palette(), 34, seededRandom(9)) {
    buildTheme(*qApp);
    window.setFixedSize(368, 800);
    window.setAutoFillBackground(true);
    new MotionScope(&window, motion);
  }

  // Call it after the test has written its files and before open(), since the panels are built
  // from `*app`, which is null until then.
  void start() {
    auto env = testing::devEnv(data.path(), std::nullopt);
    app = std::make_unique<AppContainer>(
        env, std::make_shared<LocalEngineHost>(env, testing::buildBin()), nullptr);
    window.show();
    window.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window) && QTest::qWaitForWindowActive(&window))
        << "the window did not appear on the Xvfb display";
  }
  // Opens a panel and waits until it has faded in.
  PanelRoute* open(const std::function<QWidget*()>& builder) {
    // The route's graphics effect is there only while it fades, so its absence means that the
    // panel has its final colours.
    PanelRoute* route = showPanel(&window, builder, &motion);
    EXPECT_TRUE(testing::pumpUntil([&] { return route->graphicsEffect() == nullptr; }, 5s));
    testing::pumpFor(30ms);
    return route;
  }
  // Gives window coordinates, which are also the coordinates in a shot of the window.
  QRect inWindow(const QWidget* w) const {
    return QRect(w->mapTo(&window, QPoint(0, 0)), w->size());
  }
  // The card of `route`: bg inside, `line` along its left edge; the barrier dims the window.
  void expectCard(const QImage& shot, PanelRoute* route, int width) {
    const ZkTokens& t = zk();
    const QRect card = inWindow(route->page());
    EXPECT_EQ(card.width(), width);
    // The patch lies 3 to 16 pixels from the card's left edge: past the border and before the
    // content. More than 266 of its 280 pixels must be background.
    EXPECT_GT(testing::shareOf(shot, QRect(card.left() + 3, card.top() + 14, 14, 20), t.bg.rgb()),
              0.95);
    EXPECT_GT(
        testing::shareOf(shot, QRect(card.left(), card.center().y() - 10, 1, 20), t.line.rgb(), 3),
        0.9);
    // Each background channel at half strength is what the barrier should leave. The tolerance of
    // 1 below allows for the remainder that the division drops.
    const QRgb dimmed = qRgb(qRed(t.bg.rgb()) / 2, qGreen(t.bg.rgb()) / 2, qBlue(t.bg.rgb()) / 2);
    // The patch covers x and y from 2 to 11. The reports card is as wide as the window and leaves
    // no margin at its sides, so this corner shows the barrier only because the card starts lower
    // down.
    EXPECT_GT(testing::shareOf(shot, QRect(2, 2, 10, 10), dimmed, 1), 0.95);
  }
  // Gives the colour of what is painted in `w`, told apart from the card's background, which is
  // passed in as the colour to ignore.
  QRgb inkIn(const QImage& shot, const QWidget* w) const {
    return testing::inkOf(shot, inWindow(w), zk().bg.rgb());
  }

  testing::TempDir data;
  std::unique_ptr<AppContainer> app;
  testing::ManualTickers tickers;
  Motion motion;
  QWidget window;
};

TEST_F(PanelShot, About) {
  start();
  PanelRoute* route = open([this] { return new AboutPanel(*app); });
  auto* key = route->page()->findChild<ZkText*>("about-install-key");
  // The key's text is a single space until the real key arrives, and that happens after the panel
  // has opened. Taking the shot earlier would leave no ink to measure for it.
  ASSERT_TRUE(testing::pumpUntil([&] { return key->text() != " "; }, 30s));
  testing::pumpFor(30ms);
  const ZkTokens& t = zk();
  const QImage shot = testing::shotOf(window);
  ASSERT_FALSE(testing::keepShot(shot, "about").isEmpty());
  EXPECT_GT(testing::colourCount(shot), 20);
  expectCard(shot, route, 340);
  const QRect close = inWindow(route->page()->findChild<PanelButton*>("about-close"));
  // Reads the button's face between its left edge and its label.
  EXPECT_GT(
      testing::shareOf(shot, QRect(close.left() + 6, close.top() + 10, 14, 28), t.buttonIdle.rgb()),
      0.95);
  struct Ink {
    const char* key;
    QColor color;
    int tolerance;
  };
  // The title may differ from its token by 24, the other texts by 10. The colours are printed in
  // hex on a failure so they can be compared with the tokens.
  for (const Ink& ink : {Ink{"about-title", t.dim, 24}, Ink{"about-site", t.accentHi, 10},
                         Ink{"about-install-key", t.dim, 10}, Ink{"about-terms", t.dim, 10}}) {
    const QRgb seen = inkIn(shot, route->page()->findChild<QWidget*>(ink.key));
    EXPECT_TRUE(testing::near(seen, ink.color.rgb(), ink.tolerance))
        << ink.key << std::hex << " ink " << seen;
  }
}

TEST_F(PanelShot, SettingsWithOneSwitchOn) {
  // Both settings are written before start(), so the application finds them when it is built.
  // `open_report` is left unwritten, yet its switch is expected to be on below, which also checks
  // its default.
  setSetting("quick", true, data.path());
  setSetting("share_results", false, data.path());
  start();
  PanelRoute* route = open([this] { return new SettingsPanel(*app); });
  const ZkTokens& t = zk();
  const QImage shot = testing::shotOf(window);
  ASSERT_FALSE(testing::keepShot(shot, "settings").isEmpty());
  EXPECT_GT(testing::colourCount(shot), 20);
  expectCard(shot, route, 340);
  // A switch that is on shows its track in `accent`, one that is off in `raised`; both at the
  // track's left end, where the thumb is not.
  struct Track {
    const char* key;
    QColor color;
  };
  // The expected colour doubles as the expected position: accent means on, raised means off.
  for (const Track& track : {Track{"setting-quick", t.accent}, Track{"setting-share", t.raised},
                             Track{"setting-open_report", t.accent}}) {
    const QRect box = inWindow(route->page()->findChild<ZkSwitch*>(track.key));
    const bool on = track.color == t.accent;
    // Inside the track, away from the thumb (left when on, right when off).
    const QRect probe = on ? QRect(box.left() + 6, box.center().y() - 1, 3, 3)
                           : QRect(box.right() - 8, box.center().y() - 1, 3, 3);
    // The probe is 3 by 3 pixels, and 8 of 9 is only 0.89, so all nine must match.
    EXPECT_GT(testing::shareOf(shot, probe, track.color.rgb(), 3), 0.9) << track.key;
  }
  const QRgb label = inkIn(shot, route->page()->findChild<QWidget*>("setting-quick-label"));
  EXPECT_TRUE(testing::near(label, t.text.rgb(), 10)) << std::hex << label;
}

TEST_F(PanelShot, ReportsWithALinkAndAnUnavailableRun) {
  // The report's file name contains `bbbbbbbb`, the first part of the first run's id, and that is
  // what makes this run a link. Nothing is written for `aaaaaaaa`. Both records name the same
  // results file, which the test does not create, so the report file is the only thing that sets
  // the two runs apart.
  std::filesystem::create_directories(data.file("reports"));
  testing::writeBytes(data.file("reports/20260101-000000_bbbbbbbb.html"), "<html></html>");
  for (const char* id : {"bbbbbbbb-older", "aaaaaaaa-gone"})
    appendHistory(Json{{"id", id},
                       {"created", "2026-01-01T09:30:00+0000"},
                       {"score", 12.34},
                       {"score_role", "cpu"},
                       {"score_precision", "fp32"},
                       {"quick", false},
                       {"score_version", "3.3"},
                       {"path", data.file("results/gone.json")}},
                  data.path());
  start();
  // The callback does nothing because no row is clicked here.
  PanelRoute* route = open([this] { return new ReportsPanel(*app, [](const Json&) {}); });
  const ZkTokens& t = zk();
  const QImage shot = testing::shotOf(window);
  ASSERT_FALSE(testing::keepShot(shot, "reports").isEmpty());
  EXPECT_GT(testing::colourCount(shot), 20);
  // The full window width: this panel may grow wider than the 340 of the others, and the window
  // caps it at 368.
  expectCard(shot, route, 368);
  const QRgb link = inkIn(shot, route->page()->findChild<QWidget*>("report-bbbbbbbb-older"));
  EXPECT_TRUE(testing::near(link, t.dim.rgb(), 10)) << std::hex << link;
  const QRgb gone = inkIn(shot, route->page()->findChild<QWidget*>("unavailable-aaaaaaaa-gone"));
  // An unavailable row is painted at 60 percent of the way from background to dim text. With a
  // background channel of 20 and a dim channel of 120, for example, the expected value is 80.
  const QColor dimmed = toQColor(lerpColor(t.bg.rgba(), t.dim.rgba(), 0.6));
  EXPECT_TRUE(testing::near(gone, dimmed.rgb(), 10)) << std::hex << gone;
}

}  // namespace
}  // namespace zentrik
