// The update controller: its gate in a development and a production build, the feed read from a
// loopback HTTPS feed server, the hand-over to a host updater on a real channel hub, and the run
// blocker while the updater's window is open.
#include "state/updates/update_controller.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine_host_support.h"
#include "event_pump.h"
#include "run/versions.h"
#include "state/host/app_container.h"
#include "state/run/run_controller.h"
#include "state/run/run_session.h"
#include "state/settings/settings_store.h"
#include "update_fixture.h"
#include "updater.h"

namespace zentrik {
namespace {

using testing::FeedServer;
using testing::pumpUntil;

// The host's end of "zentrik/updater": records each call and answers as told.
struct HostUpdater {
  // The handler captures this object, so a HostUpdater has to stay where it was built. It returns
  // whatever `answer` holds at that moment, so a test can change the reply between two checks.
  explicit HostUpdater(ChannelHub& hub) : channel(hub, "zentrik/updater") {
    channel.setMethodCallHandler([this](const MethodCall& call) {
      calls.push_back(call);
      return answer;
    });
  }
  // The host's "sessionClosed", answered by the application.
  void sessionClosed() {
    // Pumps the event loop until the application has replied, so the state can be read as soon as
    // this returns. Other due events, such as a feed reply, may be handled meanwhile. A missing
    // reply is a non-fatal failure, and the test goes on.
    std::optional<MethodResult> reply;
    channel.invokeApplication("sessionClosed", Value(), [&](const MethodResult& r) { reply = r; });
    if (!pumpUntil([&] { return reply.has_value(); })) ADD_FAILURE() << "no answer";
  }

  MethodChannel channel;
  std::vector<MethodCall> calls;
  MethodResult answer = MethodResult::success();
};

// Member order matters: the feed server needs the certificate folder and the host needs the hub,
// so those come first. `app` is declared last and so is destroyed first, while the hub and the
// feed its controller was given still exist.
class UpdateControllerTest : public ::testing::Test {
 protected:
  // A production build's application reading `feed`, the terms accepted unless told otherwise.
  UpdateController& production(bool terms = true) {
    // Replaces an earlier application, which ends any controller reference a test still holds from
    // it.
    app = std::make_unique<AppContainer>(testing::productionEnv(data.path(), terms), nullptr,
                                         nullptr);
    return app->make<UpdateController>(hub, feed.settings());
  }

  // Waits for the check to leave `checking`.
  bool settled(UpdateController& updates) {
    // Returns at once when no check is in progress, so it proves something only after a check has
    // really begun. The limit of a minute replaces the pump's default of ten seconds.
    return pumpUntil([&] { return updates.get().phase != UpdatePhase::checking; },
                     std::chrono::minutes(1));
  }

  testing::TempDir certs;
  testing::TempDir data;
  FeedServer feed{certs.path()};
  ChannelHub hub;
  HostUpdater host{hub};
  std::unique_ptr<AppContainer> app;
};

TEST_F(UpdateControllerTest, ADevelopmentBuildNeverChecksAndSaysSoWhenAsked) {
  app =
      std::make_unique<AppContainer>(testing::devEnv(data.path(), std::nullopt), nullptr, nullptr);
  UpdateController& updates = app->make<UpdateController>(hub, feed.settings());
  // A refused start-up check changes neither the phase nor the prompt. The manual check below
  // meets the same refusal but reports it.
  updates.checkAtStartup();
  EXPECT_EQ(updates.get().phase, UpdatePhase::idle);
  EXPECT_EQ(updates.get().prompt, 0);
  updates.checkManually();
  EXPECT_EQ(updates.get().phase, UpdatePhase::failed);
  EXPECT_EQ(updates.get().message,
            std::optional<std::string>(
                "Updates aren\u2019t available: this build does not update itself."));
  EXPECT_EQ(updates.get().prompt, 1);
  // Gives a wrongly queued request or host call time to arrive; without this the zero counts below
  // could pass too early.
  testing::pumpFor(std::chrono::milliseconds(50));
  EXPECT_EQ(feed.requests(), 0);
  EXPECT_TRUE(host.calls.empty());
}

TEST_F(UpdateControllerTest, RefusedManualChecksSayWhyInTheGatesOrderAndStartUpStaysSilent) {
  struct Case {
    const char* name;
    bool terms;
    bool running;
    std::string reason;
  };
  // The first case has two reasons to refuse and expects the one about the terms, which shows that
  // the terms are looked at before a run. The second removes that reason, so the run is named.
  const Case cases[] = {
      {"terms not accepted, during a run", false, true, "the Terms have not been accepted"},
      {"during a run", true, true, "a benchmark or download is running"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UpdateController& updates = production(c.terms);
    if (c.running) {
      // The run has to be going before either check is made, since it is the condition under test.
      // The press starts it even in the case without accepted terms.
      ASSERT_EQ(app->runController().press(), PressOutcome::started);
    }
    updates.checkAtStartup();
    EXPECT_EQ(updates.get().phase, UpdatePhase::idle);
    updates.checkManually();
    EXPECT_EQ(updates.get().phase, UpdatePhase::failed);
    EXPECT_EQ(updates.get().message,
              std::optional<std::string>("Updates aren\u2019t available: " + c.reason + "."));
    EXPECT_EQ(updates.get().prompt, 1);
    // Closing the panel resets; the next refusal opens it again.
    updates.dismiss();
    EXPECT_EQ(updates.get().prompt, 0);
    // The prompt is a count, not a flag: without the reset by dismiss() this second refusal would
    // make it 2 instead of 1.
    updates.checkManually();
    EXPECT_EQ(updates.get().prompt, 1);
    app.reset();
  }
  // The server outlives each case's application, so one wait and one count after the loop cover
  // both cases.
  testing::pumpFor(std::chrono::milliseconds(50));
  EXPECT_EQ(feed.requests(), 0);
}

TEST_F(UpdateControllerTest, NothingNewerPromptsOnlyAManualCheck) {
  struct Case {
    const char* name;
    std::optional<std::string> listed;
    bool autoUpdate;
  };
  // The running version is 3.3.0, so 3.2.9 is older and 9.0.0 is newer. The last case lists a
  // newer version on purpose: only the setting can then keep the start-up check quiet.
  const Case cases[] = {
      {"the running version", std::string(kAppVersion), true},
      {"an older version", std::string("3.2.9"), true},
      {"an unreachable feed", std::nullopt, true},
      {"automatic checks off", std::string("9.0.0"), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    feed.list(c.listed);
    UpdateController& updates = production();
    if (!c.autoUpdate) app->settings().set("auto_update", false);
    // The server's count carries over from case to case, so each case compares with its own
    // starting value.
    const int before = feed.requests();
    updates.checkAtStartup();
    if (c.autoUpdate) {
      // The phase turns to `checking` inside the call, before events are pumped, so settled()
      // below waits for this check's end and not for an earlier idle state.
      EXPECT_EQ(updates.get().phase, UpdatePhase::checking);
      ASSERT_TRUE(settled(updates));
      EXPECT_EQ(feed.requests(), before + 1);
    } else {
      EXPECT_EQ(feed.requests(), before);
    }
    EXPECT_EQ(updates.get().phase, UpdatePhase::idle);
    EXPECT_EQ(updates.get().prompt, 0);

    updates.checkManually();
    EXPECT_EQ(updates.get().phase, UpdatePhase::checking);
    ASSERT_TRUE(settled(updates));
    if (c.autoUpdate) {
      EXPECT_EQ(updates.get().phase, UpdatePhase::current);
      // The unreachable feed comes through here too: a failed read ends as `current` without a
      // message, just like a feed with nothing newer.
      EXPECT_EQ(updates.get().message, std::nullopt);
      EXPECT_EQ(updates.get().prompt, 1);
      EXPECT_TRUE(host.calls.empty());
      // A start-up check that finds nothing resets even a prompt that was up.
      updates.checkAtStartup();
      ASSERT_TRUE(settled(updates));
      EXPECT_EQ(updates.get().phase, UpdatePhase::idle);
      EXPECT_EQ(updates.get().prompt, 0);
    } else {
      // The manual check ignores the setting and finds the newer version.
      EXPECT_EQ(updates.get().phase, UpdatePhase::session);
      EXPECT_EQ(host.calls.size(), 1u);
    }
    app.reset();
    // The host outlives the application, so its record is emptied before another case counts
    // calls.
    host.calls.clear();
  }
}

TEST_F(UpdateControllerTest, ANewerVersionHandsOverToTheHostUntilItSaysTheSessionClosed) {
  feed.list("3.4.0");
  UpdateController& updates = production();
  updates.checkAtStartup();
  ASSERT_TRUE(settled(updates));
  EXPECT_EQ(updates.get().phase, UpdatePhase::session);
  EXPECT_EQ(updates.get().prompt, 0);  // the updater shows its own window
  // Stops the test here if no call came, because the next line indexes the first one. That
  // reference points into the vector and is good only until another call is recorded.
  ASSERT_TRUE(pumpUntil([&] { return host.calls.size() == 1; }));
  const MethodCall& call = host.calls[0];
  EXPECT_EQ(call.method, "check");
  // Compares the whole map, so an added or missing argument fails as well as a wrong value.
  // `manual` is false because the start-up check led here.
  EXPECT_EQ(call.arguments, Value(Value::Map{{"manual", Value(false)},
                                             {"feed", Value(feed.url())},
                                             {"pkgFeed", Value(feed.url())},
                                             {"key", Value(updatePublicKey())},
                                             {"version", Value("3.3.0")}}));
  // A null answer leaves the session open; the panel cannot end it.
  testing::pumpFor(std::chrono::milliseconds(50));
  EXPECT_EQ(updates.get().phase, UpdatePhase::session);
  updates.dismiss();
  EXPECT_EQ(updates.get().phase, UpdatePhase::session);
  // Raises the prompt from 0 to 1 during the session; the close further down has to bring it back
  // to 0.
  updates.explainBlock();
  EXPECT_EQ(updates.get().prompt, 1);

  // A manual check while the session is open checks again.
  updates.checkManually();
  EXPECT_EQ(updates.get().phase, UpdatePhase::checking);
  host.sessionClosed();  // ignored while checking
  ASSERT_TRUE(settled(updates));
  EXPECT_EQ(updates.get().phase, UpdatePhase::session);
  ASSERT_EQ(host.calls.size(), 2u);
  EXPECT_EQ(*host.calls[1].arguments.find("manual"), Value(true));

  host.sessionClosed();
  EXPECT_EQ(updates.get().phase, UpdatePhase::idle);
  EXPECT_EQ(updates.get().prompt, 0);
  host.sessionClosed();  // outside a session: nothing
  EXPECT_EQ(updates.get().phase, UpdatePhase::idle);
}

TEST_F(UpdateControllerTest, AHostThatCannotStartTheUpdaterShowsItsAnswer) {
  // A version of two parts also counts as newer than 3.3.0.
  feed.list("4.0");
  struct Case {
    const char* name;
    bool withHost;
    MethodResult answer;
    std::string message;
  };
  // The message is a fixed opening, then the error's code and its text. An answer of
  // notImplemented carries neither, so the expected text has the code `not_implemented` and names
  // the method and channel.
  const Case cases[] = {
      {"no updater library", true, MethodResult::error("unavailable", "no updater in this build"),
       "The updater did not start: unavailable: no updater in this build"},
      {"no handler at the host", true, MethodResult::notImplemented(),
       "The updater did not start: not_implemented: no handler for check on zentrik/updater"},
      // Without the host's channels it fails as with a host that has no handler.
      {"no host", false, MethodResult::success(),
       "The updater did not start: not_implemented: no handler for check on zentrik/updater"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    host.answer = c.answer;
    UpdateController* made = nullptr;
    if (c.withHost) {
      made = &production();
    } else {
      app = std::make_unique<AppContainer>(testing::productionEnv(data.path(), true), nullptr,
                                           nullptr);
      // Made without a hub, so the call cannot reach `host` and its record stays as the earlier
      // cases left it.
      made = &app->make<UpdateController>(feed.settings());
    }
    UpdateController& updates = *made;
    updates.checkManually();
    // Waits for `failed` itself: settled() would also accept `session`, which a hand-over can show
    // before the host's answer is in.
    ASSERT_TRUE(pumpUntil([&] { return updates.get().phase == UpdatePhase::failed; },
                          std::chrono::minutes(1)));
    EXPECT_EQ(updates.get().message, std::optional<std::string>(c.message));
    EXPECT_EQ(updates.get().prompt, 1);
    updates.dismiss();
    EXPECT_EQ(updates.get().phase, UpdatePhase::idle);
    app.reset();
  }
  // The calls are not cleared between cases: the two cases with a host add one each, and the one
  // without adds none.
  EXPECT_EQ(host.calls.size(), 2u);
}

TEST_F(UpdateControllerTest, ARunStartedDuringTheReadCountsAsNothingNewer) {
  feed.list("5.0.0");
  for (const bool manual : {true, false}) {
    SCOPED_TRACE(manual ? "manual" : "start-up");
    UpdateController& updates = production();
    // Holding the reply fixes the order: the request arrives, the run starts, and only then can
    // the check see version 5.0.0. Without the hold the check might finish before the press.
    feed.hold(true);
    const int before = feed.requests();
    manual ? updates.checkManually() : updates.checkAtStartup();
    ASSERT_TRUE(pumpUntil([&] { return feed.requests() == before + 1; }));
    // A check in progress does not stop a run from starting; only an open session does, as the
    // next test shows.
    ASSERT_EQ(app->runController().press(), PressOutcome::started);
    feed.hold(false);
    ASSERT_TRUE(settled(updates));
    EXPECT_EQ(updates.get().phase, manual ? UpdatePhase::current : UpdatePhase::idle);
    EXPECT_EQ(updates.get().prompt, manual ? 1 : 0);
    EXPECT_TRUE(host.calls.empty());
    app.reset();
  }
}

TEST_F(UpdateControllerTest, RunDuringTheSessionExplainsAndStartsNothingUntilItCloses) {
  feed.list("3.3.1");
  UpdateController& updates = production();
  // The run's start waits longer than the test: a press that gets through shows only as the
  // run button's phase.
  RunSession::Delays delays;
  delays.runStart = std::chrono::hours(1);
  // Made before the first press, so that a press which gets through uses the long delay.
  app->make<RunSession>(delays);
  RunController& runs = app->runController();
  updates.checkAtStartup();
  ASSERT_TRUE(settled(updates));
  ASSERT_EQ(updates.get().phase, UpdatePhase::session);

  // Each refused press adds one to the prompt, giving 1 and then 2, and leaves both the run and
  // the session as they were.
  for (int press = 1; press <= 2; ++press) {
    EXPECT_EQ(runs.press(), PressOutcome::ignored);
    EXPECT_EQ(runs.state().phase, RunPhase::idle);
    EXPECT_EQ(updates.get().phase, UpdatePhase::session);
    EXPECT_EQ(updates.get().prompt, press);
  }
  host.sessionClosed();
  EXPECT_EQ(runs.press(), PressOutcome::started);
  EXPECT_EQ(runs.state().phase, RunPhase::running);
  // Closing the session cleared the count of 2, and the accepted press adds nothing to it.
  EXPECT_EQ(updates.get().prompt, 0);
}

}  // namespace
}  // namespace zentrik
