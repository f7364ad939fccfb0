// The focusable controls offscreen, with Qt Test input: focus ring, activation keys, the quiet
// link's hover fade, the panel button's faces and what assistive technology sees.
#include <QAccessible>
#include <QAccessibleActionInterface>
#include <QApplication>
#include <QHBoxLayout>
#include <QTest>

#include <gtest/gtest.h>

#include "event_pump.h"
#include "manual_ticker.h"
#include "screens/motion/motion.h"
#include "screens/motion/motion_scope.h"
#include "screens/theme/tokens.h"
#include "screens/theme/type.h"
#include "screens/widgets/panel_button.h"
#include "screens/widgets/text_control.h"
#include "screens/widgets/zk_text.h"
#include "window_helpers.h"

namespace zentrik {
namespace {

using namespace std::chrono_literals;

// A window with two quiet links and a panel button, under an animation state stepped by hand.
class ControlsTest : public ::testing::Test {
 protected:
  ControlsTest() : motion(tickers.factory(), zentrik::palette(), 34, seededRandom(1)) {
    window.resize(368, 200);
    new MotionScope(&window, motion);
    auto* row = new QHBoxLayout(&window);
    first = new QuietLink("view-report", "View Reports", [this] { ++firstTaps; });
    second = new QuietLink("quit", "Quit Zentrik", [this] { ++secondTaps; });
    button = new PanelButton("download-start", "Download", [this] { ++buttonTaps; });
    row->addWidget(first);
    row->addWidget(second);
    row->addWidget(button);
  }

  testing::ManualTickers tickers;
  Motion motion;
  QWidget window;
  QuietLink* first;
  QuietLink* second;
  PanelButton* button;
  int firstTaps = 0;
  int secondTaps = 0;
  int buttonTaps = 0;
};

TEST_F(ControlsTest, TabShowsTheRingAndAClickDoesNot) {
  ASSERT_TRUE(testing::showActive(window));
  // Whatever the window gave the focus to when it became active shows no ring.
  if (auto* control = qobject_cast<ZkFocusable*>(QApplication::focusWidget())) {
    EXPECT_FALSE(control->focused());
  }
  window.setFocus();
  testing::typeKey(window, Qt::Key_Tab);
  ASSERT_EQ(QApplication::focusWidget(), first);
  EXPECT_TRUE(first->focused());
  // The ring is painted over the link in accentHi.
  EXPECT_EQ(testing::pixelAt(*first, QPoint(first->width() / 2, 0)), zk().accentHi.rgba());
  // A click runs the other link without focusing it, and pointer use hides the first one's ring.
  QTest::mouseClick(second, Qt::LeftButton, {}, second->rect().center());
  EXPECT_EQ(secondTaps, 1);
  EXPECT_FALSE(second->focused());
  EXPECT_FALSE(first->focused());
  EXPECT_EQ(QApplication::focusWidget(), first);
  testing::typeKey(window, Qt::Key_Tab);
  EXPECT_EQ(QApplication::focusWidget(), second);
  EXPECT_TRUE(second->focused());
  testing::typeKey(window, Qt::Key_Backtab, Qt::ShiftModifier);
  EXPECT_TRUE(first->focused());
  EXPECT_FALSE(second->focused());
}

TEST_F(ControlsTest, EnterNumpadEnterAndSpaceActivateTheFocusedControl) {
  ASSERT_TRUE(testing::showActive(window));
  button->setFocus(Qt::TabFocusReason);
  struct Case {
    Qt::Key key;
    Qt::KeyboardModifiers modifiers;
    int taps;
  };
  const Case cases[] = {
      {Qt::Key_Return, {}, 1}, {Qt::Key_Enter, Qt::KeypadModifier, 2},
      {Qt::Key_Space, {}, 3},  {Qt::Key_Return, Qt::ControlModifier, 3},
      {Qt::Key_A, {}, 3},
  };
  for (const Case& c : cases) {
    testing::typeKey(window, c.key, c.modifiers);
    EXPECT_EQ(buttonTaps, c.taps) << c.key;
  }
  EXPECT_EQ(firstTaps + secondTaps, 0);
}

TEST_F(ControlsTest, LeavingAQuietLinkFadesMutedToDimAndReenteringIsMutedAtOnce) {
  ASSERT_TRUE(testing::showActive(window));
  const ZkTokens& t = zk();
  EXPECT_EQ(first->labelColor(), t.dim);
  QEnterEvent enter(QPointF(2, 2), QPointF(2, 2), QPointF(2, 2));
  QApplication::sendEvent(first, &enter);
  EXPECT_TRUE(first->hovered());
  EXPECT_EQ(first->labelColor(), t.muted);
  QEvent leave(QEvent::Leave);
  QApplication::sendEvent(first, &leave);
  EXPECT_FALSE(first->hovered());
  ASSERT_TRUE(motion.flashes.count("quiet:View Reports"));
  EXPECT_DOUBLE_EQ(motion.flashes.at("quiet:View Reports").seconds, 0.35);
  EXPECT_EQ(first->labelColor(), t.muted);  // the fade starts at muted
  tickers.ticker().advance(0);
  tickers.ticker().advance(0.175);
  const QColor halfway = first->labelColor();
  EXPECT_NE(halfway, t.muted);
  EXPECT_NE(halfway, t.dim);
  EXPECT_EQ(halfway.rgba(), lerpColor(t.muted.rgba(), t.dim.rgba(), easeOutCubic(0.5)));
  // Re-entering within the fade shows muted at once and drops the fade.
  QApplication::sendEvent(first, &enter);
  EXPECT_EQ(first->labelColor(), t.muted);
  EXPECT_FALSE(motion.flashes.count("quiet:View Reports"));
  QApplication::sendEvent(first, &leave);
  tickers.ticker().advance(0.35);
  EXPECT_EQ(first->labelColor(), t.dim);
  EXPECT_TRUE(testing::near(testing::inkOf(*first), t.dim.rgba()));
  QApplication::sendEvent(first, &enter);
  EXPECT_TRUE(testing::near(testing::inkOf(*first), t.muted.rgba()));
}

TEST_F(ControlsTest, APanelButtonPressedAndDraggedOutReturnsToIdleWithoutATap) {
  ASSERT_TRUE(testing::showActive(window));
  const ZkTokens& t = zk();
  const QPoint centre = button->rect().center();
  const QPoint face(8, PanelButton::kHeight / 2);  // left of the label
  EXPECT_EQ(button->faceColor(), t.buttonIdle);
  EXPECT_EQ(button->faceTop(), 1);
  QTest::mouseMove(button, centre);
  ASSERT_TRUE(testing::pumpUntil([&] { return button->faceColor() == t.buttonHover; }));
  QTest::mousePress(button, Qt::LeftButton, {}, centre);
  EXPECT_TRUE(button->pressed());
  // The colour and the sink change together over the same 120 ms; either may arrive first.
  ASSERT_TRUE(testing::pumpUntil([&] { return button->faceColor() == t.buttonDown && button->faceTop() == 2; }));
  EXPECT_EQ(testing::pixelAt(*button, face), t.buttonDown.rgba());
  QTest::mouseMove(button, QPoint(-20, centre.y()));
  EXPECT_FALSE(button->pressed());
  EXPECT_FALSE(button->hovered());
  QTest::mouseRelease(button, Qt::LeftButton, {}, QPoint(-20, centre.y()));
  ASSERT_TRUE(testing::pumpUntil([&] { return button->faceColor() == t.buttonIdle && button->faceTop() == 1; }));
  EXPECT_EQ(testing::pixelAt(*button, face), t.buttonIdle.rgba());
  EXPECT_EQ(buttonTaps, 0);
  // A plain click taps once.
  QTest::mouseClick(button, Qt::LeftButton, {}, centre);
  EXPECT_EQ(buttonTaps, 1);
}

TEST_F(ControlsTest, AssistiveTechnologySeesRolesNamesAndAPressAction) {
  auto* link = new PanelLink("site", "zentrik.example", [] {});
  auto* text = new ZkText("telemetry", ZkType::num(), zk().muted, "Zentrik 12.3 TOPS");
  window.layout()->addWidget(link);
  window.layout()->addWidget(text);
  struct Case {
    QWidget* widget;
    QAccessible::Role role;
    const char* name;
  };
  const Case cases[] = {
      {first, QAccessible::Button, "View Reports"},
      {button, QAccessible::Button, "Download"},
      {link, QAccessible::Link, "zentrik.example"},
      {text, QAccessible::StaticText, "Zentrik 12.3 TOPS"},
  };
  for (const Case& c : cases) {
    QAccessibleInterface* face = QAccessible::queryAccessibleInterface(c.widget);
    ASSERT_NE(face, nullptr) << c.name;
    EXPECT_EQ(face->role(), c.role) << c.name;
    EXPECT_EQ(face->text(QAccessible::Name), c.name);
  }
  QAccessibleInterface* face = QAccessible::queryAccessibleInterface(button);
  ASSERT_NE(face->actionInterface(), nullptr);
  face->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
  EXPECT_EQ(buttonTaps, 1);
  text->setText("Zentrik 12.4 TOPS");
  EXPECT_EQ(QAccessible::queryAccessibleInterface(text)->text(QAccessible::Name),
            "Zentrik 12.4 TOPS");
}

TEST_F(ControlsTest, AnyWidgetWrappedIsReachableWithItsRingOnTop) {
  auto* face = new QWidget;
  face->setAutoFillBackground(true);
  QPalette red = face->palette();
  red.setColor(QPalette::Window, Qt::red);
  face->setPalette(red);
  face->setFixedSize(80, 30);
  int activations = 0;
  auto* wrapped = new ZkFocusable([&] { ++activations; }, face, 6);
  window.layout()->addWidget(wrapped);
  ASSERT_TRUE(testing::showActive(window));
  wrapped->setFocus(Qt::TabFocusReason);
  ASSERT_TRUE(wrapped->focused());
  // The ring lies over the child's own painting.
  EXPECT_TRUE(testing::near(testing::pixelAt(*wrapped, QPoint(40, 0)), zk().accentHi.rgba()));
  EXPECT_EQ(wrapped->size(), QSize(80, 30));
  EXPECT_EQ(testing::pixelAt(*wrapped, QPoint(40, 15)), QColor(Qt::red).rgba());
  testing::typeKey(window, Qt::Key_Space);
  EXPECT_EQ(activations, 1);
  // A click on the child reaches the wrapper: a tap.
  QTest::mouseClick(face, Qt::LeftButton, {}, QPoint(40, 15));
  EXPECT_EQ(activations, 2);
  EXPECT_FALSE(wrapped->focused());
}

TEST(ZkText, OneLineOfItsStyleWithItsKeyAndColour) {
  ZkText text("card-model", ZkType::value(), zk().text, "ResNet-50");
  EXPECT_EQ(text.objectName(), "card-model");
  EXPECT_EQ(text.text(), "ResNet-50");
  EXPECT_EQ(text.sizeHint().height(), 19);  // 15 × 1.25, rounded up
  // Seen as static text even when no control was made before it.
  EXPECT_EQ(QAccessible::queryAccessibleInterface(&text)->role(), QAccessible::StaticText);
  text.resize(text.sizeHint());
  EXPECT_TRUE(testing::near(testing::inkOf(text), zk().text.rgba()));
  text.setColor(QColor(0xFF, 0, 0));
  EXPECT_TRUE(testing::near(testing::inkOf(text), 0xFFFF0000));
  // A longer text asks for more room; the empty text paints nothing.
  const int before = text.sizeHint().width();
  text.setText("ResNet-50 (int8)");
  EXPECT_GT(text.sizeHint().width(), before);
  text.setText("");
  EXPECT_EQ(testing::inkOf(text), text.palette().color(QPalette::Window).rgb());
}

}  // namespace
}  // namespace zentrik
