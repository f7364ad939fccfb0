/*
 * Checks HostWindow inside the test process, through its "zentrik/window" channel and through its
 * own methods. The fixture joins a hub, a window and a caller on that channel; a call goes out
 * through the hub, and its answer is collected by pumping the event loop. Tests of a shown window
 * let it settle first, because the events of showing would mix with those under test. The table of
 * channel calls builds a new hub and window for every case, and the last test drives the window
 * through WindowBehaviour.
 */
#include "host_window.h"

#include <QEvent>
#include <QGuiApplication>
#include <QScreen>
#include <QSignalSpy>

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "event_pump.h"
#include "screens/theme/tokens.h"
#include "screens/window/window_behaviour.h"
#include "shots.h"

namespace zentrik {
namespace {

using testing::pumpFor;
using testing::pumpUntil;

// Counts the resize events a widget receives.
class ResizeCounter : public QObject {
 public:
  // Install it only once the widget has settled, since the resizes that come with showing would be
  // counted too.
  explicit ResizeCounter(QWidget& widget) { widget.installEventFilter(this); }
  int count = 0;

 protected:
  bool eventFilter(QObject*, QEvent* event) override {
    if (event->type() == QEvent::Resize) ++count;
    return false;
  }
};

// A shown main window with a root and a caller on its channel.
struct HostWindowTest : ::testing::Test {
  ChannelHub hub;
  HostWindow window{hub};
  MethodChannel caller{hub, "zentrik/window"};
  // Borrowed: SetUp hands the owning pointer to the window, so this must not be deleted here.
  QWidget* root = nullptr;

  void SetUp() override {
    auto content = std::make_unique<QWidget>();
    root = content.get();
    window.setRoot(std::move(content));
  }

  // Waits until the root has taken the window's size, then pumps 20 ms more so that late events of
  // showing are delivered before a test starts to count or compare.
  void showAndSettle() {
    window.show();
    ASSERT_TRUE(pumpUntil([&] { return window.isVisible() && root->size() == window.size(); }));
    pumpFor(std::chrono::milliseconds(20));
  }

  // Turns the channel's callback into a return value by pumping until the answer is there. A
  // missing answer is recorded as a failure, so the test fails even where the notImplemented
  // returned then is what it expects.
  MethodResult call(const std::string& method, Value arguments) {
    std::optional<MethodResult> answer;
    caller.invokeMethod(method, std::move(arguments),
                        [&answer](const MethodResult& result) { answer = result; });
    if (!pumpUntil([&] { return answer.has_value(); })) {
      ADD_FAILURE() << "no answer";
      return MethodResult::notImplemented();
    }
    return *answer;
  }
};

// Takes Values rather than doubles so that a case can put an integer or a text where a double
// belongs.
Value sizeMap(Value width, Value height) {
  return Value(Value::Map{{"width", std::move(width)}, {"height", std::move(height)}});
}

TEST_F(HostWindowTest, IsCreatedHiddenAtItsPlaceWithTitleAndIcon) {
  EXPECT_FALSE(window.isVisible());
  EXPECT_EQ(window.pos(), QPoint(10, 10));
  EXPECT_EQ(window.size(), QSize(1280, 720));
  EXPECT_EQ(window.windowTitle(), "Zentrik");
  // Our mark, the home screen's badge: three bars in the accent colours on a dark tile with
  // transparent corners, kept for a look.
  const QImage icon = window.windowIcon().pixmap(QSize(64, 64)).toImage();
  ASSERT_EQ(icon.size(), QSize(64, 64));
  EXPECT_FALSE(testing::keepShot(icon, "host_icon").isEmpty());
  EXPECT_EQ(icon.pixelColor(32, 12).alpha(), 255);
  EXPECT_LT(icon.pixelColor(32, 12).lightness(), zk().line.lightness() + 16);
  EXPECT_EQ(icon.pixelColor(0, 0).alpha(), 0);
  for (const QColor& bar : {zk().buttonIdle, zk().accent, zk().accentHi})
    EXPECT_GT(testing::shareOf(icon, icon.rect(), bar.rgb(), 0), 0.02);
  EXPECT_EQ(root->parentWidget(), &window);
  EXPECT_EQ(root->geometry(), window.rect());
}

// Three outcomes are kept apart: a map with two usable doubles succeeds, a map with anything else
// is the error bad_args, and a non-map argument or another method name is not implemented.
TEST_F(HostWindowTest, SetContentSizeAnswersAndResizesAsItsTableSays) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    std::string name;
    std::string method;
    Value arguments;
    MethodResult::Kind kind;
    QSize size;  // the window's size afterwards
  };
  const QSize unchanged(1280, 720);
  const auto bad = MethodResult::Kind::error;
  // Fractions go up to the next whole pixel: 368.4 gives 369 and 800.001 gives 801, so the content
  // gets at least the room it asked for. Integers are refused even though their values would fit.
  const std::vector<Case> cases = {
      {"whole sizes",
       "setContentSize",
       sizeMap(368.0, 800.0),
       MethodResult::Kind::success,
       {368, 800}},
      {"a fraction rounds up",
       "setContentSize",
       sizeMap(368.4, 800.0),
       MethodResult::Kind::success,
       {369, 800}},
      {"a tiny fraction rounds up too",
       "setContentSize",
       sizeMap(368.0, 800.001),
       MethodResult::Kind::success,
       {368, 801}},
      {"int32 values", "setContentSize", sizeMap(std::int32_t{368}, std::int32_t{800}), bad,
       unchanged},
      {"an int64 width", "setContentSize", sizeMap(std::int64_t{368}, 800.0), bad, unchanged},
      {"a text height", "setContentSize", sizeMap(368.0, "800"), bad, unchanged},
      {"no height", "setContentSize", Value(Value::Map{{"width", Value(368.0)}}), bad, unchanged},
      {"an empty map", "setContentSize", Value(Value::Map{}), bad, unchanged},
      {"not a number", "setContentSize", sizeMap(nan, 800.0), bad, unchanged},
      {"infinite", "setContentSize", sizeMap(368.0, inf), bad, unchanged},
      {"negative", "setContentSize", sizeMap(-1.0, 800.0), bad, unchanged},
      {"past the largest widget", "setContentSize", sizeMap(368.0, 1e12), bad, unchanged},
      {"a list argument", "setContentSize", Value(Value::List{Value(368.0), Value(800.0)}),
       MethodResult::Kind::notImplemented, unchanged},
      {"no argument", "setContentSize", Value(), MethodResult::Kind::notImplemented, unchanged},
      {"another method", "setTitle", sizeMap(368.0, 800.0), MethodResult::Kind::notImplemented,
       unchanged},
      {"a method differing in case", "SetContentSize", sizeMap(368.0, 800.0),
       MethodResult::Kind::notImplemented, unchanged},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // These hide the fixture's members of the same names. Each case needs its own window, as a
    // success would leave the next case starting from 368 x 800 instead of 1280 x 720.
    ChannelHub hub;
    HostWindow window(hub);
    MethodChannel caller(hub, "zentrik/window");
    std::optional<MethodResult> answer;
    caller.invokeMethod(c.method, c.arguments, [&answer](const MethodResult& r) { answer = r; });
    ASSERT_TRUE(pumpUntil([&] { return answer.has_value(); }));
    EXPECT_EQ(answer->kind(), c.kind);
    EXPECT_TRUE(answer->value().isNull());
    if (c.kind == bad) {
      EXPECT_EQ(answer->code(), "bad_args");
      EXPECT_EQ(answer->message(), "setContentSize needs width and height");
      EXPECT_TRUE(answer->details().isNull());
    }
    EXPECT_EQ(window.size(), c.size);
    EXPECT_EQ(window.pos(), QPoint(10, 10));
  }
}

TEST_F(HostWindowTest, TheSameSizeTwiceResizesOnceAndNeverMoves) {
  showAndSettle();
  const QPoint before = window.pos();
  ResizeCounter resizes(window);
  EXPECT_TRUE(call("setContentSize", sizeMap(368.0, 800.0)).isSuccess());
  EXPECT_TRUE(call("setContentSize", sizeMap(368.0, 800.0)).isSuccess());
  // 367.2 rounds up to the size the window has already.
  EXPECT_TRUE(call("setContentSize", sizeMap(367.2, 800.0)).isSuccess());
  pumpFor(std::chrono::milliseconds(20));
  // Three calls, one resize: from 1280 x 720 to 368 x 800. The second and third ask for the size
  // already there.
  EXPECT_EQ(resizes.count, 1);
  EXPECT_EQ(window.size(), QSize(368, 800));
  EXPECT_EQ(window.pos(), before);
  // Fixed at that size, and the root follows.
  EXPECT_EQ(window.minimumSize(), QSize(368, 800));
  EXPECT_EQ(window.maximumSize(), QSize(368, 800));
  EXPECT_EQ(root->geometry(), QRect(0, 0, 368, 800));

  // The limits still pin the window at 368 x 800 here, so a new size has to move them as well as
  // the window.
  EXPECT_TRUE(call("setContentSize", sizeMap(400.0, 640.0)).isSuccess());
  pumpFor(std::chrono::milliseconds(20));
  EXPECT_EQ(resizes.count, 2);
  EXPECT_EQ(root->geometry(), QRect(0, 0, 400, 640));
  EXPECT_EQ(window.pos(), before);
}

// The fixture's own window is still alive on the same hub. The second window takes the channel
// over when it is made, and its end leaves the channel without a handler, so not even the first
// window answers.
TEST_F(HostWindowTest, NoCallReachesTheWindowOnceItIsGone) {
  auto gone = std::make_unique<HostWindow>(hub);
  gone.reset();
  EXPECT_TRUE(call("setContentSize", sizeMap(368.0, 800.0)).isNotImplemented());
}

TEST_F(HostWindowTest, WindowOperationsOverQt) {
  showAndSettle();
  window.setSize(QSize(368, 800));
  EXPECT_EQ(window.size(), QSize(368, 800));
  EXPECT_EQ(window.minimumSize(), QSize(0, 0));

  window.setResizable(false);
  EXPECT_EQ(window.minimumSize(), QSize(368, 800));
  EXPECT_EQ(window.maximumSize(), QSize(368, 800));
  // Qt keeps a widget within its limits, so while the window is fixed setSize has to move both
  // limits to get from 368 x 800 to 400 x 640.
  window.setSize(QSize(400, 640));
  EXPECT_EQ(window.size(), QSize(400, 640));
  EXPECT_EQ(window.maximumSize(), QSize(400, 640));
  window.setResizable(true);
  EXPECT_EQ(window.maximumSize(), QSize(QWIDGETSIZE_MAX, QWIDGETSIZE_MAX));

  // Qt hides a shown widget when its window flags change, so the visibility check below proves
  // that the window is shown again afterwards.
  window.setMaximizable(false);
  EXPECT_FALSE(window.windowFlags().testFlag(Qt::WindowMaximizeButtonHint));
  EXPECT_TRUE(window.windowFlags().testFlag(Qt::WindowCloseButtonHint));
  EXPECT_TRUE(window.windowFlags().testFlag(Qt::WindowMinimizeButtonHint));
  EXPECT_TRUE(window.isVisible());
  window.setMaximizable(true);
  EXPECT_TRUE(window.windowFlags().testFlag(Qt::WindowMaximizeButtonHint));

  // Read as alpha, red, green, blue: FF is opaque, then 0A = 10, 0B = 11 and 10 = 16 in decimal.
  window.setBackgroundColor(0xFF0A0B10);
  EXPECT_EQ(window.palette().color(QPalette::Window), QColor(10, 11, 16));
  EXPECT_TRUE(window.autoFillBackground());

  window.setTitle(QString::fromUtf8("Zentrik — 41%"));
  EXPECT_EQ(window.windowTitle(), QString::fromUtf8("Zentrik — 41%"));

  // Bounds are the outer window, frame included.
  window.setPosition(QPoint(200, 100));
  EXPECT_EQ(window.bounds().topLeft(), QPoint(200, 100));
  EXPECT_TRUE(window.bounds().contains(window.geometry()));

  // Qt stores the opacity in steps of 1/255, so 0.48 may come back as 122/255 = 0.478.
  window.setOpacity(0.48);
  EXPECT_NEAR(window.windowOpacity(), 0.48, 0.01);

  const QScreen* screen = QGuiApplication::primaryScreen();
  ASSERT_NE(screen, nullptr);
  const DisplayInfo primary = window.primaryDisplay();
  EXPECT_EQ(primary.size, screen->geometry().size());
  EXPECT_EQ(primary.visiblePosition, screen->availableGeometry().topLeft());
  EXPECT_EQ(primary.visibleSize, screen->availableGeometry().size());
  EXPECT_EQ(window.displays().size(), QGuiApplication::screens().size());
}

// Each state is entered through Qt and left through HostWindow's own method. The query must be
// true first, or its false at the end would prove nothing about the leaving.
TEST_F(HostWindowTest, StatesAreLeftAsAsked) {
  showAndSettle();
  struct Case {
    Qt::WindowState state;
    void (HostWindow::*leave)();
    bool (HostWindow::*query)() const;
  };
  const std::vector<Case> cases = {
      {Qt::WindowFullScreen, &HostWindow::leaveFullScreen, &HostWindow::fullScreen},
      {Qt::WindowMaximized, &HostWindow::unmaximize, &HostWindow::maximized},
      {Qt::WindowMinimized, &HostWindow::restore, &HostWindow::minimized},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.state);
    window.setWindowState(c.state);
    EXPECT_TRUE((window.*c.query)());
    (window.*c.leave)();
    EXPECT_FALSE((window.*c.query)());
  }
}

TEST_F(HostWindowTest, DestroyingTheWindowClosesIt) {
  showAndSettle();
  QSignalSpy closed(&window, &HostWindow::closed);
  // This closes the window but does not delete the object, which is a member of the fixture and is
  // still asked for its visibility below.
  window.destroyWindow();
  EXPECT_EQ(closed.count(), 1);
  EXPECT_FALSE(window.isVisible());
}

TEST_F(HostWindowTest, TheApplicationsWindowBehaviourOverTheRealWindow) {
  const QScreen* screen = QGuiApplication::primaryScreen();
  ASSERT_NE(screen, nullptr);
  // The offscreen platform's one display.
  ASSERT_EQ(screen->availableGeometry(), QRect(0, 0, 800, 800));
  WindowBehaviour behaviour(window, hub);
  behaviour.initWindow();
  EXPECT_EQ(window.size(), QSize(368, 800));
  EXPECT_EQ(window.maximumSize(), QSize(368, 800));
  EXPECT_FALSE(window.windowFlags().testFlag(Qt::WindowMaximizeButtonHint));
  EXPECT_EQ(window.palette().color(QPalette::Window), QColor(10, 11, 16));
  showAndSettle();
  EXPECT_EQ(window.pos(), QPoint(10, 10));

  behaviour.fitWindowToContent(QSizeF(400, 640), true);
  ASSERT_TRUE(pumpUntil([&] { return window.pos() != QPoint(10, 10); }));
  EXPECT_EQ(window.size(), QSize(400, 640));
  // The outer window (the offscreen platform draws a 2-pixel frame) is what gets centred:
  // (800 - 404) / 2 across, (800 - 644) * 2 / 5 = 62.4 down.
  ASSERT_EQ(window.frameGeometry().size(), QSize(404, 644));
  EXPECT_EQ(window.pos(), QPoint(198, 62));

  // A later fit resizes in place. Centring again would have moved the window to (800 - 304) / 2 =
  // 248 across and (800 - 404) * 2 / 5 = 158.4 down.
  behaviour.fitWindowToContent(QSizeF(300, 400), true);
  ASSERT_TRUE(pumpUntil([&] { return window.size() == QSize(300, 400); }));
  pumpFor(std::chrono::milliseconds(20));
  EXPECT_EQ(window.pos(), QPoint(198, 62));

  QSignalSpy closed(&window, &HostWindow::closed);
  behaviour.quitWithFade();
  ASSERT_TRUE(pumpUntil([&] { return closed.count() == 1; }));
  EXPECT_FALSE(window.isVisible());
}

}  // namespace
}  // namespace zentrik
