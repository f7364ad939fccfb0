// Screenshots on the program's own Xvfb of every view of the download and update panels, opened
// over the main window as the shell opens them. Each is kept as an artefact and checked: not
// blank, the window dimmed around the card, the card's background and border, and the button's
// face or the progress bar's fill where the layout puts them.
#include <QApplication>
#include <QTest>

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "engine_host_support.h"
#include "event_pump.h"
#include "manual_ticker.h"
#include "missing_sets.h"
#include "screens/motion/motion.h"
#include "screens/motion/motion_scope.h"
#include "screens/panels/download_bar.h"
#include "screens/panels/download_panel.h"
#include "screens/panels/show_panel.h"
#include "screens/panels/update_panel.h"
#include "screens/theme/tokens.h"
#include "screens/widgets/panel_button.h"
#include "shots.h"
#include "state/downloads/download_controller.h"
#include "state/host/app_container.h"
#include "state/updates/update_controller.h"
#include "test_support.h"

namespace zentrik {
namespace {

using namespace std::chrono_literals;

// Member order carries the set-up: `data` comes before `app`, which is given its path, and
// `tickers` before `motion`, which takes its factory. `window` is declared after both `app` and
// `motion`, so it is destroyed first, while the objects its panels refer to are still there.
class PromptedPanelShotTest : public ::testing::Test {
 protected:
  PromptedPanelShotTest()
      : app(testing::devEnv(data.path(), std::nullopt), nullptr, nullptr),
        motion(tickers.factory(), zentrik::palette(), 34, seededRandom(3)) {
    buildTheme(*qApp);
    window.setFixedSize(368, 800);
    window.setAutoFillBackground(true);
    new MotionScope(&window, motion);
  }

  // False means the window was not both exposed and active within Qt's default waits; each test
  // asserts on it before taking a shot.
  bool show() {
    window.show();
    window.activateWindow();
    return QTest::qWaitForWindowExposed(&window) && QTest::qWaitForWindowActive(&window);
  }

  // The checks use the result directly as pixel coordinates in the shot, so it has to be relative
  // to `window` and not to the widget's parent.
  QRect inWindow(const QWidget* w) const {
    return QRect(w->mapTo(&window, QPoint(0, 0)), w->size());
  }

  // Opens the panel, waits for its fade, keeps its shot as `name` and checks the frame.
  QImage shoot(const std::function<QWidget*()>& make, const QString& name) {
    // The fade runs as a graphics effect on the route, so the effect becoming null marks its end.
    // A shot taken earlier would hold blended colours and miss the exact ones tested below.
    PanelRoute* route = showPanel(&window, make, &motion, false);
    EXPECT_TRUE(testing::pumpUntil([&] { return route->graphicsEffect() == nullptr; }, 5s));
    // Gives paints that are still queued after the fade time to run before the grab.
    testing::pumpFor(50ms);
    const QImage shot = testing::shotOf(window);
    EXPECT_FALSE(testing::keepShot(shot, name).isEmpty());
    const ZkTokens& t = zk();
    EXPECT_GT(testing::colourCount(shot), 20) << name.toStdString();
    // The barrier is expected to halve each channel. Integer division drops the remainder, so a
    // channel of 21 gives 10 where a blend may round to 11; the tolerance of 1 in the next check
    // covers that.
    const QRgb dimmed = qRgb(qRed(t.bg.rgb()) / 2, qGreen(t.bg.rgb()) / 2, qBlue(t.bg.rgb()) / 2);
    // A 340 pixel card inside the 368 pixel window starts at x 28 at the latest, while this patch
    // reaches x 43. It therefore stays on the barrier only as long as the card's top is below y
    // 43.
    EXPECT_GT(testing::shareOf(shot, QRect(4, 4, 40, 40), dimmed, 1), 0.95) << name.toStdString();
    card = inWindow(route->page());
    EXPECT_EQ(card.width(), 340) << name.toStdString();
    // Three pixels in from the left edge skips the border, and 14 columns stay within the card's
    // side padding, so no content is expected in the patch. Of its 280 pixels more than 266 must
    // be plain background.
    EXPECT_GT(testing::shareOf(shot, QRect(card.left() + 3, card.top() + 30, 14, 20), t.bg.rgb()),
              0.95)
        << name.toStdString();
    // A single pixel column on the card's left edge, 20 rows around mid-height and so well away
    // from the corners. At least 19 of the 20 must have the line colour.
    EXPECT_GT(
        testing::shareOf(shot, QRect(card.left(), card.center().y() - 10, 1, 20), t.line.rgb(), 3),
        0.9)
        << name.toStdString();
    // Views without a button skip this check. The patch begins 6 pixels in and 10 down from the
    // button's corner, to read its idle face beside the label and not the label itself.
    if (auto* button = route->findChild<PanelButton*>()) {
      const QRect face = inWindow(button);
      EXPECT_GT(testing::shareOf(shot, QRect(face.left() + 6, face.top() + 10, 14, 28),
                                 t.buttonIdle.rgb()),
                0.95)
          << name.toStdString();
    }
    // Lets the test look inside the panel after the shot; it may be used until closeAll() pops the
    // route.
    routeShown = route;
    return shot;
  }

  // Pops each route, then waits for the fade time and 100 ms more, so that the next view opens
  // over a clear window and its shot has no trace of the last panel.
  void closeAll() {
    while (!PanelLayer::of(&window).routes().empty()) PanelLayer::of(&window).pop();
    testing::pumpFor(PanelRoute::kFadeMs * 1ms + 100ms);
  }

  testing::TempDir data;
  AppContainer app;
  testing::ManualTickers tickers;
  Motion motion;
  QWidget window;
  QRect card;
  // Set by shoot() and not cleared by closeAll(), so read it only between the two.
  PanelRoute* routeShown = nullptr;
};

TEST_F(PromptedPanelShotTest, EveryViewOfTheDownloadPanel) {
  ASSERT_TRUE(show()) << "the window did not appear on the Xvfb display";
  DownloadController& downloads = app.downloads();
  struct View {
    const char* name;
    DownloadState state;
  };
  // The progress view has 19100000 of 38200000 bytes, exactly half, which the fill check relies
  // on. The unknown one sets no total and so takes the other branch of that check.
  const View views[] = {
      {"download-none", DownloadState{}},
      {"download-needed",
       {.phase = DownloadPhase::needed,
        .missing = testing::sizedMissingSet(38200000, 91000000, false)}},
      {"download-needed-nvidia",
       {.phase = DownloadPhase::needed,
        .missing = testing::sizedMissingSet(1000000000, 2400000000, true)}},
      {"download-failed",
       {.phase = DownloadPhase::failed,
        .missing = testing::sizedMissingSet(38200000, 91000000, false),
        .message = "Download stopped."}},
      {"download-progress",
       {.phase = DownloadPhase::downloading, .done = 19100000, .total = 38200000}},
      {"download-progress-unknown", {.phase = DownloadPhase::downloading}},
      {"download-restart", {.phase = DownloadPhase::restart}},
  };
  const ZkTokens& t = zk();
  for (const View& view : views) {
    SCOPED_TRACE(view.name);
    // The state is set before the panel is built, so the panel opens in this view and does not
    // have to change into it while fading in.
    downloads.state().set(view.state);
    const QImage shot = shoot([&] { return new DownloadPanel(downloads); }, view.name);
    // The bar is looked up by object name; views that have none get only the checks in shoot().
    if (auto* bar = routeShown->findChild<DownloadBar*>("download-progress")) {
      const QRect track = inWindow(bar);
      EXPECT_EQ(track.width(), 340 - 48);
      // Two rows from inside the bar, starting two below its top, so that its upper edge does not
      // count.
      const QRect middle(track.left(), track.top() + 2, track.width(), 2);
      // With a track 292 wide the fill ends at column 146. The left sample covers columns 4 to 141
      // and the right one 150 to 287, which leaves out both ends and a few columns on each side of
      // the boundary.
      if (view.state.total > 0) {
        // Half done: the accent on the left, the track on the right.
        EXPECT_GT(testing::shareOf(shot, middle.adjusted(4, 0, -track.width() / 2 - 4, 0),
                                   t.accent.rgb()),
                  0.95);
        EXPECT_GT(testing::shareOf(shot, middle.adjusted(track.width() / 2 + 4, 0, -4, 0),
                                   t.raised.rgb()),
                  0.95);
      } else {
        // A piece of the track's width in the accent, the rest of it the track.
        EXPECT_NEAR(testing::shareOf(shot, middle, t.accent.rgb(), 8), DownloadBar::kPiece, 0.03);
        // The two shares must add up to about the whole track, so a third colour in the bar would
        // show up here even if the accent piece had the right size.
        EXPECT_NEAR(testing::shareOf(shot, middle, t.raised.rgb(), 8), 1 - DownloadBar::kPiece,
                    0.03);
      }
    }
    closeAll();
  }
}

TEST_F(PromptedPanelShotTest, EveryViewOfTheUpdatePanel) {
  ASSERT_TRUE(show()) << "the window did not appear on the Xvfb display";
  UpdateController& updates = app.updates();
  struct View {
    const char* name;
    UpdatePhase phase;
    const char* message;
  };
  // The last two views share the failed phase and differ only in their message, so the panel is
  // shot with two different texts for one phase.
  const View views[] = {
      {"update-current", UpdatePhase::current, nullptr},
      {"update-session", UpdatePhase::session, nullptr},
      {"update-failed", UpdatePhase::failed,
       "The updater did not start: unavailable: no updater in this build"},
      {"update-refused", UpdatePhase::failed,
       "Updates aren\u2019t available: this build does not update itself."},
  };
  for (const View& view : views) {
    SCOPED_TRACE(view.name);
    UpdateState state;
    state.phase = view.phase;
    // Null stands for a view without a message; it is skipped because a string must not be
    // assigned from a null pointer.
    if (view.message) state.message = view.message;
    state.prompt = 1;
    updates.state().set(state);
    // The returned image is not needed, as shoot() itself keeps the shot and checks the frame and
    // the button.
    shoot([&] { return new UpdatePanel(updates); }, view.name);
    closeAll();
  }
}

}  // namespace
}  // namespace zentrik
