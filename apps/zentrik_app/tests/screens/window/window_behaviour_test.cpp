/*
 * Drives the window's behaviour from preparation through sizing and first showing to the fade at
 * the end. Sizes travel over the "zentrik/window" channel to a host, while all other operations go
 * straight to the window and are recorded there. The window is placed, shown and focused once,
 * after a size was answered with success and either the plan is there or a second has passed.
 * Nothing works before initWindow(), so most tests call it first and then clear the recorded
 * calls. Answers and timers need the event loop, which the tests pump.
 */
#include "screens/window/window_behaviour.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "channels/method_channel.h"
#include "event_pump.h"
#include "recording_window.h"

namespace zentrik {
namespace {

using testing::pumpFor;
using testing::pumpUntil;
using testing::RecordingWindow;
using Calls = std::vector<std::string>;

// A host side of "zentrik/window" that records each call and answers with `answer`.
struct FakeHost {
  // The handler keeps a pointer to this object and its own copy of the answer, so a FakeHost has
  // to stay where it was built. It gives the same answer to every method, "ping" included.
  explicit FakeHost(ChannelHub& hub, MethodResult answer = MethodResult::success())
      : channel(hub, "zentrik/window") {
    channel.setMethodCallHandler([this, answer](const MethodCall& call) {
      calls.push_back(call);
      return answer;
    });
  }
  MethodChannel channel;
  std::vector<MethodCall> calls;
};

// A little longer than the show gate's second.
constexpr std::chrono::milliseconds kPastTheSecond(1300);

// Each test builds its WindowBehaviour as a local, so it is destroyed before the window and the
// hub it refers to.
struct WindowBehaviourTest : ::testing::Test {
  RecordingWindow window;
  ChannelHub hub;
};

TEST_F(WindowBehaviourTest, InitWindowPreparesTheWindowInOrder) {
  struct Case {
    std::string name;
    bool fullScreen, maximized, minimized;
    Calls first;
  };
  // Each state is left only if the window is in it, in the order full screen, maximized,
  // minimized, and all before the size is set.
  const std::vector<Case> cases = {
      {"normal", false, false, false, {}},
      {"full screen", true, false, false, {"leaveFullScreen"}},
      {"maximized and minimized", false, true, true, {"unmaximize", "restore"}},
      {"all three", true, true, true, {"leaveFullScreen", "unmaximize", "restore"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Hides the fixture's window, so each case starts with no recorded calls and with its own
    // flags.
    RecordingWindow window;
    window.isFullScreen = c.fullScreen;
    window.isMaximized = c.maximized;
    window.isMinimized = c.minimized;
    WindowBehaviour behaviour(window, hub);
    behaviour.initWindow();
    Calls expected = c.first;
    for (const char* call : {"size 368x800", "background ff0a0b10", "title Zentrik",
                             "resizable false", "maximizable false"})
      expected.push_back(call);
    EXPECT_EQ(window.calls, expected);
  }
}

TEST_F(WindowBehaviourTest, FitSendsTheSizeAsDoubles) {
  FakeHost host(hub);
  WindowBehaviour behaviour(window, hub);
  behaviour.initWindow();
  behaviour.fitWindowToContent(QSizeF(368, 800), true);
  ASSERT_TRUE(pumpUntil([&] { return host.calls.size() == 1; }));
  const MethodCall& call = host.calls[0];
  EXPECT_EQ(call.method, "setContentSize");
  EXPECT_EQ(call.arguments, Value(Value::Map{{"width", Value(368.0)}, {"height", Value(800.0)}}));
  // The type is checked by itself, because a whole number such as 368 could also be sent as an
  // integer.
  EXPECT_TRUE(call.arguments.find("width")->isDouble());
}

TEST_F(WindowBehaviourTest, ASizeBeforeThePlanAndBeforeTheSecondIsPlacedAtItsEnd) {
  FakeHost host(hub);
  WindowBehaviour behaviour(window, hub);
  behaviour.initWindow();
  window.calls.clear();
  // The second argument tells whether the plan is there. With false, a successful answer alone
  // must not show the window yet.
  behaviour.fitWindowToContent(QSizeF(368, 800), false);
  bool answered = false;
  MethodChannel watcher(hub, "zentrik/window");
  // A second channel of the same name, used only to send. Its ping is queued behind the size, so
  // once the ping is answered the size has been answered too, and the empty call list proves that
  // the window is waiting for the second, not for the host.
  watcher.invokeMethod("ping", Value(), [&answered](const MethodResult&) { answered = true; });
  // The size's answer came before this one; the plan is not there and the second has not passed.
  ASSERT_TRUE(pumpUntil([&] { return answered; }));
  EXPECT_TRUE(window.calls.empty());
  ASSERT_TRUE(pumpUntil([&] { return !window.calls.empty(); }));
  // Bounds are (10, 10) 368 x 800 on a visible 1920 x 1040: placed, shown, focused.
  EXPECT_EQ(window.calls, (Calls{"position 776,96", "show", "focus"}));
}

TEST_F(WindowBehaviourTest, AReportAfterThePlanPlacesAtOnceAndALaterOneOnlyResizes) {
  FakeHost host(hub);
  WindowBehaviour behaviour(window, hub);
  behaviour.initWindow();
  window.calls.clear();
  behaviour.fitWindowToContent(QSizeF(368, 800), true);
  ASSERT_TRUE(pumpUntil([&] { return !window.calls.empty(); }));
  EXPECT_EQ(window.calls, (Calls{"position 776,96", "show", "focus"}));

  window.calls.clear();
  // Both later sizes still reach the host, which makes three calls with the first, but the window
  // is neither moved nor shown again.
  behaviour.fitWindowToContent(QSizeF(368, 700), true);
  behaviour.fitWindowToContent(QSizeF(368, 600), false);
  ASSERT_TRUE(pumpUntil([&] { return host.calls.size() == 3; }));
  // Waits until the second is over as well, since its end must not place a window that is already
  // shown.
  pumpFor(kPastTheSecond);
  EXPECT_TRUE(window.calls.empty());
  EXPECT_EQ(*host.calls[2].arguments.find("height"), Value(600.0));
}

TEST_F(WindowBehaviourTest, AReportAfterTheSecondPlacesAtOnce) {
  FakeHost host(hub);
  WindowBehaviour behaviour(window, hub);
  behaviour.initWindow();
  window.calls.clear();
  // The second passes before any size is reported, which shows that it does not start with the
  // first report. Its end alone does nothing; the report that follows is then placed without a
  // further wait.
  pumpFor(kPastTheSecond);
  EXPECT_TRUE(window.calls.empty());
  behaviour.fitWindowToContent(QSizeF(368, 800), false);
  ASSERT_TRUE(pumpUntil([&] { return !window.calls.empty(); }));
  EXPECT_EQ(window.calls, (Calls{"position 776,96", "show", "focus"}));
}

TEST_F(WindowBehaviourTest, AnAnswerOtherThanSuccessNeverOpensTheGate) {
  struct Case {
    std::string name;
    bool handler;
    MethodResult answer;
  };
  // In each case the plan is there and the second passes, so the answer is the only thing that can
  // hold the window back.
  const std::vector<Case> cases = {
      {"no handler", false, MethodResult::success()},
      {"not implemented", true, MethodResult::notImplemented()},
      {"error", true, MethodResult::error("bad_args", "setContentSize needs width and height")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingWindow window;
    // Built in place and only when wanted: without it nobody handles the channel, which is the
    // first case.
    std::optional<FakeHost> host;
    if (c.handler) host.emplace(hub, c.answer);
    WindowBehaviour behaviour(window, hub);
    behaviour.initWindow();
    window.calls.clear();
    behaviour.fitWindowToContent(QSizeF(368, 800), true);
    pumpFor(kPastTheSecond);
    if (host) {
      EXPECT_EQ(host->calls.size(), 1u);
    }
    EXPECT_TRUE(window.calls.empty());
  }
}

TEST_F(WindowBehaviourTest, ThePrimaryDisplayComesFirst) {
  struct Case {
    std::string name;
    std::vector<DisplayInfo> displays;
    DisplayInfo primary;
    QRect window;
    std::string expected;
  };
  const DisplayInfo left{QSize(1000, 1000), QPoint(0, 0), std::nullopt};
  const DisplayInfo right{QSize(1000, 1000), QPoint(1000, 0), std::nullopt};
  // On the right display a 400 x 500 window gets x = 1000 + (1000 - 400) / 2 = 1300 and y = (1000
  // - 500) * 0.4 = 200. In the last case the full height of 1080 counts, so y is (1080 - 800) *
  // 0.4 = 112.
  const std::vector<Case> cases = {
      // Off both displays: the primary wins although it comes second in the list.
      {"listed second", {left, right}, right, {5000, 5000, 400, 500}, "position 1300,200"},
      {"listed first", {left, right}, left, {5000, 5000, 400, 500}, "position 300,200"},
      // Equal overlap: the primary, moved to the front, is the earlier one.
      {"equal overlap", {left, right}, right, {800, 0, 400, 500}, "position 1300,200"},
      // Not among the displays: it is placed in front of them.
      {"not listed", {left}, right, {5000, 5000, 400, 500}, "position 1300,200"},
      // Unknown visible parts: the origin and the full size.
      {"nothing visible known",
       {{QSize(1920, 1080), std::nullopt, std::nullopt}},
       {QSize(1920, 1080), std::nullopt, std::nullopt},
       {10, 10, 368, 800},
       "position 776,112"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeHost host(hub);
    RecordingWindow window;
    window.screens = c.displays;
    window.primary = c.primary;
    WindowBehaviour behaviour(window, hub);
    behaviour.initWindow();
    // Set after initWindow(), which would otherwise overwrite the size with 368 x 800. The size
    // sent to the host does not change this rectangle either.
    window.rect = c.window;
    window.calls.clear();
    behaviour.fitWindowToContent(QSizeF(c.window.size()), true);
    ASSERT_TRUE(pumpUntil([&] { return !window.calls.empty(); }));
    EXPECT_EQ(window.calls, (Calls{c.expected, "show", "focus"}));
  }
}

TEST_F(WindowBehaviourTest, AFailureWhilePlacingStillShowsAndFocuses) {
  FakeHost host(hub);
  WindowBehaviour behaviour(window, hub);
  behaviour.initWindow();
  window.calls.clear();
  // Without bounds no position can be worked out, so that step is missing, but a window that
  // stayed hidden would be worse than one in the wrong place.
  window.failBounds = true;
  behaviour.fitWindowToContent(QSizeF(368, 800), true);
  ASSERT_TRUE(pumpUntil([&] { return !window.calls.empty(); }));
  EXPECT_EQ(window.calls, (Calls{"show", "focus"}));
}

TEST_F(WindowBehaviourTest, TheTitleIsSetOnlyWhenItsTextChanges) {
  WindowBehaviour behaviour(window, hub);
  behaviour.initWindow();
  window.calls.clear();
  TitleMirror& mirror = behaviour.titleMirror();
  // Only the last title is compared, not all earlier ones: five updates give three calls, and 41%
  // is sent again after 42%.
  for (const char* title :
       {"Zentrik — 41%", "Zentrik — 41%", "Zentrik — 42%", "Zentrik — 42%", "Zentrik — 41%"})
    mirror.update(QString::fromUtf8(title));
  EXPECT_EQ(window.calls,
            (Calls{"title Zentrik — 41%", "title Zentrik — 42%", "title Zentrik — 41%"}));

  // A title the window refuses is dropped without a trace; the next change goes through.
  window.calls.clear();
  window.failTitle = true;
  // The window throws here, and the exception must not leave update(), or the test would end at
  // this line.
  mirror.update("Zentrik — 12.3 TOPS");
  window.failTitle = false;
  mirror.update("Zentrik");
  EXPECT_EQ(window.calls, (Calls{"title Zentrik"}));
}

TEST_F(WindowBehaviourTest, TheFadeSendsEightStepsThenDestroys) {
  WindowBehaviour behaviour(window, hub);
  behaviour.initWindow();
  window.calls.clear();
  behaviour.quitWithFade();
  // A second fade would show up as extra opacity lines or a second "destroy" in the exact
  // comparison below.
  behaviour.quitWithFade();  // already fading: nothing more
  ASSERT_TRUE(pumpUntil([&] { return !window.callsOf("destroy").empty(); }));
  // Pumps on after the destroy to catch a step that would still arrive late.
  pumpFor(std::chrono::milliseconds(50));
  // Each step takes off 0.13, so the eighth is 1 - 7 * 0.13 = 0.09 and a ninth would fall below 0.
  EXPECT_EQ(window.calls,
            (Calls{"opacity 1.00", "opacity 0.87", "opacity 0.74", "opacity 0.61", "opacity 0.48",
                   "opacity 0.35", "opacity 0.22", "opacity 0.09", "destroy"}));
}

TEST_F(WindowBehaviourTest, AFailedFadeStepDestroysAtOnce) {
  struct Case {
    int failAt;
    Calls expected;
  };
  // A failing step is not recorded and ends the fade: failing at 0 leaves only the destroy,
  // failing at 2 leaves two steps before it. The window is still closed when its opacity cannot be
  // set.
  const std::vector<Case> cases = {
      {0, {"destroy"}},
      {2, {"opacity 1.00", "opacity 0.87", "destroy"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.failAt);
    RecordingWindow window;
    window.failOpacityAt = c.failAt;
    WindowBehaviour behaviour(window, hub);
    behaviour.initWindow();
    window.calls.clear();
    behaviour.quitWithFade();
    ASSERT_TRUE(pumpUntil([&] { return !window.callsOf("destroy").empty(); }));
    pumpFor(std::chrono::milliseconds(50));
    EXPECT_EQ(window.calls, c.expected);
  }
}

TEST_F(WindowBehaviourTest, NothingHappensBeforeTheWindowIsReady) {
  FakeHost host(hub);
  WindowBehaviour behaviour(window, hub);
  // initWindow() is left out on purpose. The size must not reach the host, and neither the title
  // nor the fade may touch the window, so not even a "destroy" is recorded.
  behaviour.fitWindowToContent(QSizeF(368, 800), true);
  behaviour.titleMirror().update("Zentrik — 41%");
  behaviour.quitWithFade();
  // Gives a queued message or a fade timer time to run, since checking at once would pass even if
  // one were pending.
  pumpFor(std::chrono::milliseconds(100));
  EXPECT_TRUE(host.calls.empty());
  EXPECT_TRUE(window.calls.empty());
}

}  // namespace
}  // namespace zentrik
