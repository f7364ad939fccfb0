// Modal panels offscreen, with Qt Test input: who gets the keys, how panels close, how they stack,
// where the card sits and what it finds above it.
#include <QApplication>
#include <QGraphicsEffect>
#include <QPointer>
#include <QShortcut>
#include <QTest>
#include <QVBoxLayout>

#include <gtest/gtest.h>

#include "base/errors.h"
#include "event_pump.h"
#include "manual_ticker.h"
#include "screens/motion/motion.h"
#include "screens/motion/motion_scope.h"
#include "screens/panels/show_panel.h"
#include "screens/panels/zk_panel.h"
#include "screens/widgets/panel_button.h"
#include "screens/widgets/text_control.h"
#include "window_helpers.h"

namespace zentrik {
namespace {

using namespace std::chrono_literals;

// A main window with a home screen that binds Enter the way the shell does, holds a focusable
// link and an animation state of its own.
class PanelTest : public ::testing::Test {
 protected:
  PanelTest()
      : homeMotion(homeTickers.factory(), zentrik::palette(), 34, seededRandom(1)),
        panelMotion(panelTickers.factory(), zentrik::palette(), 34, seededRandom(2)) {
    window.resize(368, 800);
    home = new QWidget(&window);
    home->resize(window.size());
    // Hangs homeMotion on the home widget, so a scope lookup that starts from home finds this
    // state and not panelMotion. The lookup test tells the two apart by address.
    new MotionScope(home, homeMotion);
    homeLink = new QuietLink(
        "view-report", "View Reports", [this] { ++homeTaps; }, home);
    auto* run = new QShortcut(QKeySequence(Qt::Key_Return), home);
    // This context lets the shortcut fire only while the focus is on home or one of its
    // descendants. shellRuns therefore counts Enter presses that got as far as the home screen,
    // and must stay put while a panel has the focus.
    run->setContext(Qt::WidgetWithChildrenShortcut);
    QObject::connect(run, &QShortcut::activated, [this] { ++shellRuns; });
  }

  // False if the window does not become active or the link does not take the focus. Tests assert
  // on it because they later compare the focus with homeLink, and focusWidget() is null without an
  // active window.
  bool show() {
    if (!testing::showActive(window)) return false;
    homeLink->setFocus(Qt::TabFocusReason);
    return QApplication::focusWidget() == homeLink;
  }

  // A panel with a button and a quiet link; `onEnter` counts into `enters` when `bindEnter`.
  ZkPanel* makePanel(bool bindEnter, int maxWidth = 340) {
    ZkPanel::Options options;
    // Left unset, Enter closes the panel, which the closing test depends on; once set, Enter
    // counts into enters and the panel stays open.
    if (bindEnter) options.onEnter = [this] { ++enters; };
    options.maxWidth = maxWidth;
    return new ZkPanel(options, {new PanelButton("download-start", "Download", [this] { ++taps; }),
                                 new QuietLink("download-later", "Later", [] {})});
  }

  PanelLayer& layer() { return PanelLayer::of(&window); }
  QWidget* focus() const { return QApplication::focusWidget(); }
  // isAncestorOf is false for the widget itself, so equality is tested separately. With no focus
  // widget at all the answer is false.
  bool focusIn(const QWidget* w) const {
    return focus() && (focus() == w || w->isAncestorOf(focus()));
  }

  // Order matters: the tickers come before the motions built from their factories, and window
  // comes after both. Members are destroyed in reverse, so the widgets go while the motions they
  // refer to still exist.
  testing::ManualTickers homeTickers;
  testing::ManualTickers panelTickers;
  Motion homeMotion;
  Motion panelMotion;
  QWidget window;
  // home and homeLink are owned by window through their Qt parents and are deleted with it.
  QWidget* home;
  QuietLink* homeLink;
  int homeTaps = 0;
  int shellRuns = 0;
  int enters = 0;
  int taps = 0;
};

TEST_F(PanelTest, TheTopmostPanelHoldsTheKeysAndItsBindingTakesEnter) {
  ASSERT_TRUE(show());
  testing::typeKey(window, Qt::Key_Return);
  EXPECT_EQ(shellRuns, 1);  // the shell's key, before any panel
  PanelRoute* route = showPanel(
      home, [this] { return makePanel(true); }, &panelMotion, false);
  ASSERT_TRUE(focusIn(route->page()));
  testing::typeKey(window, Qt::Key_Return);
  EXPECT_EQ(enters, 1);
  testing::typeKey(window, Qt::Key_Tab);
  auto* button = route->findChild<PanelButton*>("download-start");
  ASSERT_EQ(focus(), button);
  EXPECT_TRUE(button->focused());
  struct Case {
    Qt::Key key;
    Qt::KeyboardModifiers modifiers;
    bool repeat;
    int enters, taps;
  };
  // The counts are running totals, not per key. enters starts at 1 from the Return pressed before
  // the Tab, so Space gives 1 and 1, and the two Returns at the end raise enters to 2 and 3 while
  // taps stays at 2. The button holds the focus throughout, so Return goes to the binding even
  // over a focused control.
  const Case cases[] = {
      {Qt::Key_Space, {}, false, 1, 1},                  // the focused control
      {Qt::Key_Enter, Qt::KeypadModifier, false, 1, 2},  // numpad Enter: the focused control
      {Qt::Key_Return, {}, false, 2, 2},                 // Enter: the panel's binding
      {Qt::Key_Return, {}, true, 3, 2},                  // held, it repeats
  };
  for (const Case& c : cases) {
    testing::typeKey(window, c.key, c.modifiers, c.repeat);
    EXPECT_EQ(enters, c.enters) << c.key;
    EXPECT_EQ(taps, c.taps) << c.key;
  }
  // Tab goes round the panel's own controls and never reaches the home screen.
  for (int i = 0; i < 5; ++i) {
    // Five presses are more than the panel has controls, so the focus has to pass the last one and
    // wrap round.
    testing::typeKey(window, Qt::Key_Tab);
    EXPECT_TRUE(focusIn(route->page()));
  }
  // Qt reports Shift+Tab as Key_Backtab, so the backward direction needs this key and not Key_Tab
  // with a modifier.
  testing::typeKey(window, Qt::Key_Backtab, Qt::ShiftModifier);
  EXPECT_TRUE(focusIn(route->page()));
  EXPECT_EQ(shellRuns, 1);
  EXPECT_EQ(homeTaps, 0);
}

TEST_F(PanelTest, EscapeAndEnterCloseByDefaultAndTheFocusGoesBack) {
  ASSERT_TRUE(show());
  struct Case {
    Qt::Key key;
  };
  for (const Case& c : {Case{Qt::Key_Escape}, Case{Qt::Key_Return}}) {
    // The route deletes itself once its fade has ended, so a QPointer is used to see it go.
    QPointer<PanelRoute> route = showPanel(
        home, [this] { return makePanel(false); }, nullptr);
    int closed = 0;
    QObject::connect(route, &PanelRoute::closed, [&] { ++closed; });
    testing::typeKey(window, c.key);
    // Closing takes effect within the key press: the signal has come, the layer has no top panel
    // and the focus is back, all while the route still exists for its fade.
    EXPECT_EQ(closed, 1) << c.key;
    EXPECT_EQ(layer().top(), nullptr);
    EXPECT_EQ(focus(), homeLink);
    // It fades out, then goes.
    ASSERT_TRUE(testing::pumpUntil([&] { return route.isNull(); }, 5s));
  }
  // The Return that closed the second panel must not also run the home screen's shortcut, although
  // the focus has returned there.
  EXPECT_EQ(shellRuns, 0);
  closePanel(home);  // nothing open: nothing happens
  EXPECT_EQ(layer().top(), nullptr);
  // With no panel open the pointer reaches the home screen again.
  ASSERT_TRUE(testing::pumpUntil([&] { return layer().isHidden(); }, 5s));
  QTest::mouseClick(homeLink, Qt::LeftButton, {}, homeLink->rect().center());
  EXPECT_EQ(homeTaps, 1);
}

TEST_F(PanelTest, OnlyADismissiblePanelClosesOnABarrierClick) {
  ASSERT_TRUE(show());
  PanelRoute* fixed = showPanel(
      home, [this] { return makePanel(false); }, nullptr, false);
  // A card 340 wide in a window of 368 leaves 14 pixels on each side, so (4, 4) lies on the
  // barrier.
  QTest::mouseClick(fixed, Qt::LeftButton, {}, QPoint(4, 4));
  EXPECT_EQ(layer().top(), fixed);
  testing::typeKey(window, Qt::Key_Escape);  // Escape still closes it
  EXPECT_EQ(layer().top(), nullptr);
  PanelRoute* loose = showPanel(
      home, [this] { return makePanel(false); }, nullptr, true);
  // The card's geometry is in the route's coordinates, the same ones the clicks on the route use.
  const QRect card = loose->page()->geometry();
  QTest::mouseClick(loose, Qt::LeftButton, {}, card.topLeft() + QPoint(3, 3));  // on the card
  EXPECT_EQ(layer().top(), loose);
  QTest::mouseClick(loose, Qt::LeftButton, {}, QPoint(4, 4));
  EXPECT_EQ(layer().top(), nullptr);
  EXPECT_EQ(homeTaps, 0);
}

TEST_F(PanelTest, AStackedPanelClosesBackToTheOneBelow) {
  ASSERT_TRUE(show());
  PanelRoute* about = showPanel(
      home, [this] { return makePanel(false); }, &panelMotion);
  // Opened from inside the first panel's page, yet it joins the same layer. Its 420 is cut to the
  // window's 368, so the later click at (4, 4) hits the barrier above the card, not beside it.
  PanelRoute* legal = showPanel(
      about->page(), [this] { return makePanel(false, 420); }, &panelMotion);
  EXPECT_EQ(layer().routes().size(), 2u);
  EXPECT_TRUE(focusIn(legal->page()));
  // A click below the top panel's card lands on its barrier, never on the panel under it.
  QTest::mouseClick(legal, Qt::LeftButton, {}, QPoint(4, 4));
  // Without a fourth argument a panel is dismissible, so this one click closes the top panel and
  // leaves the one below open.
  EXPECT_EQ(layer().top(), about);
  EXPECT_TRUE(focusIn(about->page()));
  testing::typeKey(window, Qt::Key_Escape);
  EXPECT_EQ(layer().top(), nullptr);
  // The focus unwinds in step with the stack: first to the lower panel's page, then to the link
  // that had it before either opened.
  EXPECT_EQ(focus(), homeLink);
}

TEST_F(PanelTest, TheCardIsCentredAtMostItsWidthAndNeverWiderThanTheWindow) {
  ASSERT_TRUE(show());
  struct Case {
    int maxWidth, width, left;
  };
  // 340 fits, leaving (368 - 340) / 2 = 14 on the left; 460 is cut to 368 and starts at 0.
  for (const Case& c : {Case{340, 340, 14}, Case{460, 368, 0}}) {
    PanelRoute* route = showPanel(
        home, [&] { return makePanel(false, c.maxWidth); }, nullptr);
    const QRect card = route->page()->geometry();
    EXPECT_EQ(card.width(), c.width) << c.maxWidth;
    EXPECT_EQ(card.left(), c.left) << c.maxWidth;
    // The middle of 800 is 400; one pixel of slack covers integer rounding in QRect::center().
    EXPECT_NEAR(card.center().y(), 400, 1) << c.maxWidth;
    EXPECT_GE(card.height(), 24 + PanelButton::kHeight + 14 + 24);  // padding and content
    EXPECT_LT(card.height(), 200);                                  // only as tall as that
    // Closed before the next round so that the cases do not stack.
    closePanel(route->page());
  }
  // The window grows and the card stays centred.
  PanelRoute* route = showPanel(
      home, [this] { return makePanel(false); }, nullptr);
  window.resize(500, 800);
  // No events are pumped after the resize, so the route and its card must follow within that call.
  // The new left edge is (500 - 340) / 2 = 80.
  EXPECT_EQ(route->geometry(), QRect(0, 0, 500, 800));
  EXPECT_EQ(route->page()->geometry().left(), 80);
}

TEST_F(PanelTest, APanelFindsTheAnimationStateItWasGivenElseTheOpenersOne) {
  ASSERT_TRUE(show());
  PanelRoute* given = showPanel(
      home, [this] { return makePanel(false); }, &panelMotion);
  EXPECT_EQ(&MotionScope::of(given->findChild<QuietLink*>()), &panelMotion);
  // The first panel is still open with panelMotion, so this shows that the state comes from the
  // context passed in, home, and not from the panel on top.
  PanelRoute* inherited = showPanel(
      home, [this] { return makePanel(false); }, nullptr);
  EXPECT_EQ(&MotionScope::of(inherited->page()), &homeMotion);
  QWidget loose;
  // With no scope on the widget or above it, of() throws while find() returns null.
  EXPECT_THROW(MotionScope::of(&loose), StateError);
  EXPECT_EQ(MotionScope::find(&loose), nullptr);
}

TEST_F(PanelTest, APanelThatRebuildsItsCardKeepsTheFocusAndItsKeys) {
  ASSERT_TRUE(show());
  // The route's page is this plain widget, so the card inside can be replaced while the page and
  // its route stay.
  auto* page = new QWidget;
  auto* column = new QVBoxLayout(page);
  ZkPanel* card = makePanel(false);
  column->addWidget(card);
  PanelRoute* route = showPanel(
      home, [page] { return page; }, nullptr, false);
  ASSERT_EQ(focus(), card);
  testing::typeKey(window, Qt::Key_Tab);
  ASSERT_TRUE(focusIn(card));
  delete card;  // the focused control goes with it
  ZkPanel* rebuilt = makePanel(true);
  column->addWidget(rebuilt);
  // Deleting the card took the focus widget with it. The new card may get the focus only after
  // events have run, hence the wait before the next key.
  ASSERT_TRUE(testing::pumpUntil([&] { return focusIn(rebuilt); }));
  testing::typeKey(window, Qt::Key_Return);
  EXPECT_EQ(enters, 1);
  EXPECT_EQ(shellRuns, 0);
  testing::typeKey(window, Qt::Key_Escape);
  EXPECT_EQ(layer().top(), nullptr);
  (void)route;
}

TEST_F(PanelTest, PanelsFadeInAndOut) {
  ASSERT_TRUE(show());
  QPointer<PanelRoute> route = showPanel(
      home, [this] { return makePanel(false); }, nullptr);
  auto* effect = qobject_cast<QGraphicsOpacityEffect*>(route->graphicsEffect());
  ASSERT_NE(effect, nullptr);
  // Read before any events are pumped, so the fade has had no time to finish. The effect is
  // removed when the fade ends, which is what the wait below looks for.
  EXPECT_LT(effect->opacity(), 1.0);
  ASSERT_TRUE(testing::pumpUntil([&] { return route->graphicsEffect() == nullptr; }, 5s));
  closePanel(home);
  EXPECT_TRUE(route->closing());
  // Closing puts an effect back at once for the fade out, and the route stays alive until that is
  // over.
  ASSERT_NE(route->graphicsEffect(), nullptr);
  ASSERT_TRUE(testing::pumpUntil([&] { return route.isNull(); }, 5s));
}

}  // namespace
}  // namespace zentrik
