// The update panel offscreen: its text in each update phase, its keys, and an open panel
// following a real update controller (a loopback feed, a host updater on a real channel hub).
#include "screens/panels/update_panel.h"

#include <QTest>

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "channels/method_channel.h"
#include "event_pump.h"
#include "panel_host.h"
#include "screens/widgets/panel_button.h"
#include "screens/widgets/zk_text.h"
#include "state/base/subscription.h"
#include "state/host/app_container.h"
#include "update_fixture.h"

namespace zentrik {
namespace {

using testing::pumpFor;
using testing::pumpUntil;

class UpdatePanelTest : public ::testing::Test {
 protected:
  UpdatePanelTest()
      : app(testing::productionEnv(data.path(), true), nullptr, nullptr),
        updates(app.make<UpdateController>(hub, feed.settings())) {
    // Not ASSERT_TRUE, which returns from the function and so cannot be used in a constructor.
    EXPECT_TRUE(panels.show());
    host.setMethodCallHandler([](const MethodCall&) { return MethodResult::success(); });
    // Opens an update panel whenever the prompt rises, as the shell does.
    prompts = updates.state().select([](const UpdateState& s) { return s.prompt; },
                                     [this](int prompt) {
                                       // Closing a panel can set the prompt back to 0, and that
                                       // change arrives here too. It must not open another panel.
                                       if (prompt != 0)
                                         panels.open([this] { return new UpdatePanel(updates); });
                                     });
  }

  // Reaches the session phase through a feed that lists a newer version.
  bool openSession() {
    // The version has to be listed before the check asks the feed.
    feed.list("3.9.0");
    updates.checkAtStartup();
    return pumpUntil([&] { return updates.get().phase == UpdatePhase::session; },
                     std::chrono::minutes(1));
  }
  // Plays the updater reporting that its window was closed. It pumps events until the reply is in,
  // so the controller has handled the call when this returns.
  void sessionClosed() {
    bool answered = false;
    host.invokeApplication("sessionClosed", Value(), [&](const MethodResult&) { answered = true; });
    EXPECT_TRUE(pumpUntil([&] { return answered; }));
  }
  size_t open() { return panels.layer().routes().size(); }

  testing::TempDir certs;
  testing::TempDir data;
  testing::FeedServer feed{certs.path()};
  ChannelHub hub;
  MethodChannel host{hub, "zentrik/updater"};
  AppContainer app;
  UpdateController& updates;
  testing::PanelHost panels;
  Subscription prompts;
};

TEST_F(UpdatePanelTest, EachPhaseHasItsTextUnderTheTitle) {
  const std::string current = "Zentrik 3.3.0 is current.";
  const std::string session =
      "An update is open in its own window. Finish or close it first, then run the benchmark.";
  struct Case {
    const char* name;
    UpdatePhase phase;
    const char* message;  // none when null
    std::string text;
  };
  const Case cases[] = {
      {"current", UpdatePhase::current, nullptr, current},
      {"failed", UpdatePhase::failed, "The updater did not start: x: y",
       "The updater did not start: x: y"},
      {"session", UpdatePhase::session, nullptr, session},
      {"session, a message notwithstanding", UpdatePhase::session, "ignored", session},
      {"idle", UpdatePhase::idle, nullptr, current},
  };
  panels.open([this] { return new UpdatePanel(updates); });
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh state for each case, so the message of the failed case does not leak into the ones
    // after it.
    UpdateState state;
    state.phase = c.phase;
    if (c.message) state.message = c.message;
    // The same prompt in all cases, so from the second pass on only the phase and the message
    // change, and the open panel has to follow them.
    state.prompt = 1;
    updates.state().set(state);
    EXPECT_EQ(panels.text("update-text"), c.text);
    EXPECT_NE(panels.find<PanelButton>("update-close"), nullptr);
    EXPECT_EQ(panels.find<ZkText>("update-title")->text(), "U P D A T E");
  }
}

TEST_F(UpdatePanelTest, NothingNewerSaysCurrentAndClosingResetsSoTheNextCheckOpensItAgain) {
  updates.checkManually();
  // The test opens nothing itself: the panel comes from the fixture's subscription once the check
  // has raised the prompt.
  ASSERT_TRUE(pumpUntil([&] { return open() == 1; }, std::chrono::minutes(1)));
  EXPECT_EQ(panels.text("update-text"), "Zentrik 3.3.0 is current.");
  testing::typeKey(panels.window, Qt::Key_Return);  // Enter does nothing
  EXPECT_EQ(open(), 1u);
  QTest::mouseClick(panels.find<PanelButton>("update-close"), Qt::LeftButton);
  EXPECT_EQ(open(), 0u);
  // The fixture opens a panel only when the prompt changes to something other than 0. This reset
  // is what lets the second check below open one again.
  EXPECT_EQ(updates.get().prompt, 0);
  EXPECT_EQ(updates.get().phase, UpdatePhase::idle);
  updates.checkManually();
  ASSERT_TRUE(pumpUntil([&] { return open() == 1; }, std::chrono::minutes(1)));
  testing::typeKey(panels.window, Qt::Key_Escape);  // the close action too
  EXPECT_EQ(open(), 0u);
  EXPECT_EQ(updates.get().prompt, 0);
}

TEST_F(UpdatePanelTest, DuringTheSessionClosingKeepsItAndSessionClosedShowsCurrent) {
  ASSERT_TRUE(openSession());
  EXPECT_EQ(open(), 0u);  // the updater shows its own window
  // Raises the prompt but leaves the phase alone, so the panel explains the running session.
  updates.explainBlock();
  ASSERT_EQ(open(), 1u);
  testing::typeKey(panels.window, Qt::Key_Escape);
  EXPECT_EQ(open(), 0u);
  // Unlike after a finished check, closing does not reset the phase to idle: the update is still
  // open in its own window.
  EXPECT_EQ(updates.get().phase, UpdatePhase::session);
  updates.explainBlock();
  ASSERT_EQ(open(), 1u);
  QTest::mouseClick(panels.find<PanelButton>("update-close"), Qt::LeftButton);
  EXPECT_EQ(open(), 0u);
  EXPECT_EQ(updates.get().phase, UpdatePhase::session);

  updates.explainBlock();
  ASSERT_EQ(open(), 1u);
  // This time the session ends under an open panel. Its text changes in place and the number of
  // panels stays 1.
  sessionClosed();
  EXPECT_EQ(panels.text("update-text"), "Zentrik 3.3.0 is current.");
  EXPECT_EQ(open(), 1u);
  testing::typeKey(panels.window, Qt::Key_Escape);
  EXPECT_EQ(open(), 0u);
  // With the session over, closing resets the phase as it does after a check.
  EXPECT_EQ(updates.get().phase, UpdatePhase::idle);
}

}  // namespace
}  // namespace zentrik
