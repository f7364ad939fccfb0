// The updater bridge on a real channel hub, over our own stand-in for the updater library (built
// into the build's fakes/ folder, never beside a program): what it hands the library and in which
// order, its answers, the library's callbacks from the library's own threads, and the whole
// hand-over from the application's update controller to the bridge and back.
#include "updater_bridge.h"

#include <QLabel>
#include <QThread>

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "event_pump.h"
#include "fake_updater_control.h"
#include "native_library.h"
#include "screens/panels/update_panel.h"
#include "state/host/app_container.h"
#include "state/updates/update_controller.h"
#include "test_support.h"
#include "update_fixture.h"

namespace zentrik {
namespace {

namespace fs = std::filesystem;
using testing::pumpFor;
using testing::pumpUntil;

// Each variant folder holds a library of the same name, so a test picks what the bridge finds by
// the folder alone.
std::string fakeFolder(const std::string& variant) {
  return std::string(ZENTRIK_UPDATER_FAKES) + "/" + variant;
}

// The controls of the stand-in loaded from `folder`: the same copy the bridge loads there.
class FakeUpdater {
 public:
  // Make it before the bridge's first check: the reset at the end empties the log, and calls made
  // earlier would be lost. It throws when the library does not load, so it can only be made once
  // the file is in the folder.
  explicit FakeUpdater(const std::string& folder)
      : library_(NativeLibrary::load(folder + "/" + UpdaterBridge::kLibraryName)) {
    if (!library_) throw std::runtime_error("the updater stand-in does not load from " + folder);
    reset_ = reinterpret_cast<void (*)()>(library_->lookup("zkfake_updater_reset"));
    log_ = reinterpret_cast<const char* (*)()>(library_->lookup("zkfake_updater_log"));
    refuseKey_ = reinterpret_cast<void (*)(int)>(library_->lookup("zkfake_updater_refuse_key"));
    fire_ = reinterpret_cast<int (*)(const char*)>(library_->lookup("zkfake_updater_fire"));
    reset_();
  }

  // The calls since the last look, one per line.
  std::vector<std::string> takeCalls() {
    // The log runs from the reset on, so the lines handed out before are cut off the front. After
    // a first check it has 16 lines and all are returned; after a second check it has 17, and only
    // the last one is.
    std::vector<std::string> calls;
    std::istringstream lines(log_());
    for (std::string line; std::getline(lines, line);) calls.push_back(line);
    calls.erase(calls.begin(), calls.begin() + static_cast<std::ptrdiff_t>(seen_));
    seen_ += calls.size();
    return calls;
  }
  void refuseKey(bool refuse) { refuseKey_(refuse ? 1 : 0); }
  // The tests expect 1 where the bridge has registered the callback and -1 where it has not.
  int fire(const char* name) { return fire_(name); }

 private:
  std::optional<NativeLibrary> library_;
  void (*reset_)();
  const char* (*log_)();
  void (*refuseKey_)(int);
  int (*fire_)(const char*);
  size_t seen_ = 0;
};

// The bridge must turn every one of these into one sessionClosed call to the application, the
// error included.
const char* const kSessionEnds[] = {"did_not_find_update", "update_cancelled", "update_skipped",
                                    "update_postponed",    "update_dismissed", "error"};

// The exact log of a successful set-up: six settings, eight callbacks and init(), fifteen lines in
// all. init() comes last because WinSparkle has to be configured before it starts. The test
// without the optional exports relies on the settings being the first six.
std::vector<std::string> configured(const std::string& feed, const std::string& key,
                                    const std::string& version) {
  return {"set_appcast_url(" + feed + ")",
          "set_eddsa_public_key(" + key + ")",
          "set_app_details(Brevant Foundry, Zentrik, " + version + ")",
          "set_app_build_version(" + version + ")",
          "set_registry_path(Software\\Zentrik\\WinSparkle)",
          "set_automatic_check_for_updates(0)",
          "set_can_shutdown_callback()",
          "set_shutdown_request_callback()",
          "set_did_not_find_update_callback()",
          "set_update_cancelled_callback()",
          "set_update_skipped_callback()",
          "set_update_postponed_callback()",
          "set_update_dismissed_callback()",
          "set_error_callback()",
          "init()"};
}

// A manual of nullopt leaves the key out of the map, which differs from the default false. It
// takes a Value so that a case can pass something other than a truth value.
Value checkArguments(const std::string& feed, const std::string& key,
                     const std::string& version = "3.3.0",
                     std::optional<Value> manual = Value(false)) {
  Value::Map map{{"feed", Value(feed)},
                 {"pkgFeed", Value(feed)},
                 {"key", Value(key)},
                 {"version", Value(version)}};
  if (manual) map.emplace("manual", *manual);
  return Value(std::move(map));
}

// The application's end of "zentrik/updater" and a bridge over the stand-in in `folder`.
class UpdaterBridgeTest : public ::testing::Test {
 protected:
  UpdaterBridgeTest() {
    app.setApplicationHandler([this](const MethodCall& call) {
      if (call.method == "sessionClosed") ++sessionsClosed;
      return MethodResult::success();
    });
  }

  // The new bridge is built before the assignment destroys an old one, so for a moment both exist;
  // a test that needs the old one gone first has to reset it itself.
  void makeBridge(const std::string& folder) {
    bridge = std::make_unique<UpdaterBridge>(hub, folder, [this] {
      ++closes;
      closedOnUiThread = QThread::currentThread() == QCoreApplication::instance()->thread();
    });
  }

  MethodResult call(const std::string& method, Value arguments) {
    std::optional<MethodResult> answer;
    app.invokeMethod(method, std::move(arguments), [&](const MethodResult& r) { answer = r; });
    if (!pumpUntil([&] { return answer.has_value(); })) throw std::runtime_error("no answer");
    return *answer;
  }

  // One answer stands for every way of not being ready: no library, a required export missing, or
  // a key refused.
  static void expectUnavailable(const MethodResult& answer) {
    EXPECT_TRUE(answer.isError());
    EXPECT_EQ(answer.code(), "unavailable");
    EXPECT_EQ(answer.message(), "no updater in this build");
    EXPECT_TRUE(answer.details().isNull());
  }

  ChannelHub hub;
  MethodChannel app{hub, "zentrik/updater"};
  std::unique_ptr<UpdaterBridge> bridge;
  int sessionsClosed = 0;
  int closes = 0;
  bool closedOnUiThread = false;
};

TEST_F(UpdaterBridgeTest, TheFirstCheckConfiguresOnceInOrderAndLaterChecksOnlyCheck) {
  FakeUpdater fake(fakeFolder("full"));
  makeBridge(fakeFolder("full"));
  MethodResult first = call("check", checkArguments("https://feed.invalid/a", "key-a"));
  EXPECT_TRUE(first.isSuccess());
  EXPECT_TRUE(first.value().isNull());
  std::vector<std::string> expected = configured("https://feed.invalid/a", "key-a", "3.3.0");
  expected.push_back("check_update_without_ui()");
  EXPECT_EQ(fake.takeCalls(), expected);

  // Other values are not applied again; "manual" picks the check with the updater's window only
  // when it is the truth value true.
  struct Case {
    const char* name;
    std::optional<Value> manual;
    const char* check;
  };
  const Case cases[] = {
      {"true", Value(true), "check_update_with_ui()"},
      {"the text \"yes\"", Value("yes"), "check_update_without_ui()"},
      {"absent", std::nullopt, "check_update_without_ui()"},
      {"the integer 1", Value(std::int32_t{1}), "check_update_without_ui()"},
      {"false", Value(false), "check_update_without_ui()"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The feed, key and version all differ from the first check, so a second set-up would show as
    // extra lines beside the one expected.
    const MethodResult answer =
        call("check", checkArguments("https://feed.invalid/b", "key-b", "9.9.9", c.manual));
    EXPECT_TRUE(answer.isSuccess());
    EXPECT_EQ(fake.takeCalls(), std::vector<std::string>{c.check});
  }

  // Anything but "check" with a map is not implemented, and touches nothing.
  EXPECT_TRUE(call("cancel", checkArguments("f", "k")).isNotImplemented());
  EXPECT_TRUE(call("check", Value("https://feed.invalid/a")).isNotImplemented());
  EXPECT_TRUE(call("check", Value()).isNotImplemented());
  EXPECT_TRUE(fake.takeCalls().empty());

  // The bridge's end cleans the ready library up.
  bridge.reset();
  EXPECT_EQ(fake.takeCalls(), std::vector<std::string>{"cleanup()"});
}

TEST_F(UpdaterBridgeTest, TextsReachTheLibraryAsUtf8AndTheVersionAsUtf16) {
  FakeUpdater fake(fakeFolder("full"));
  struct Case {
    const char* name;
    Value arguments;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {"a version beyond ASCII",
       checkArguments("https://f.invalid/\xc3\xa9", "k", "3.4.0-\xce\xb2"),
       configured("https://f.invalid/\xc3\xa9", "k", "3.4.0-\xce\xb2")},
      {"an ill-formed version reads as empty", checkArguments("https://f.invalid/", "k", "3.\xff"),
       configured("https://f.invalid/", "k", "")},
      {"texts of other kinds read as empty",
       Value(Value::Map{
           {"feed", Value(std::int32_t{7})}, {"key", Value(true)}, {"version", Value(3.3)}}),
       configured("", "", "")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A bridge that is ready does not apply values again, so each case needs a new one.
    makeBridge(fakeFolder("full"));
    EXPECT_TRUE(call("check", c.arguments).isSuccess());
    std::vector<std::string> expected = c.expected;
    expected.push_back("check_update_without_ui()");
    expected.push_back("cleanup()");
    bridge.reset();
    EXPECT_EQ(fake.takeCalls(), expected);
  }
}

TEST_F(UpdaterBridgeTest, ARefusedKeyLeavesItUnreadyAfterTheFeedWasSetAndTheNextCheckTriesAgain) {
  FakeUpdater fake(fakeFolder("full"));
  makeBridge(fakeFolder("full"));
  fake.refuseKey(true);
  expectUnavailable(call("check", checkArguments("https://feed.invalid/a", "bad")));
  // Nothing follows the refused key, in particular no init(), so the bridge is not ready and the
  // next check starts again from the feed.
  EXPECT_EQ(fake.takeCalls(), (std::vector<std::string>{"set_appcast_url(https://feed.invalid/a)",
                                                        "set_eddsa_public_key(bad)"}));
  fake.refuseKey(false);
  EXPECT_TRUE(call("check", checkArguments("https://feed.invalid/b", "good")).isSuccess());
  std::vector<std::string> expected = configured("https://feed.invalid/b", "good", "3.3.0");
  expected.push_back("check_update_without_ui()");
  EXPECT_EQ(fake.takeCalls(), expected);
  // Never ready, never cleaned up.
  fake.refuseKey(true);
  // The assignment destroys the first bridge, which was ready and so logs its cleanup() here; the
  // look after the refused check throws that line away, leaving nothing unread for the end of the
  // second bridge.
  makeBridge(fakeFolder("full"));
  expectUnavailable(call("check", checkArguments("f", "k")));
  fake.takeCalls();
  bridge.reset();
  EXPECT_TRUE(fake.takeCalls().empty());
}

TEST_F(UpdaterBridgeTest, LibrariesWithoutSomeExports) {
  {
    SCOPED_TRACE("a required export missing: nothing is called");
    FakeUpdater fake(fakeFolder("no_init"));
    makeBridge(fakeFolder("no_init"));
    // Unlike a refused key, this is noticed before the first call: the log lacks even
    // set_appcast_url.
    expectUnavailable(call("check", checkArguments("f", "k")));
    EXPECT_TRUE(fake.takeCalls().empty());
  }
  {
    SCOPED_TRACE("the optional exports missing: ready, no check starts, no callbacks");
    FakeUpdater fake(fakeFolder("required_only"));
    makeBridge(fakeFolder("required_only"));
    // Even a manual check succeeds, although neither check export is there to call.
    EXPECT_TRUE(call("check", checkArguments("f", "k", "3.3.0", Value(true))).isSuccess());
    std::vector<std::string> expected = configured("f", "k", "3.3.0");
    // Keeps the six settings and cuts the eight callbacks and init(), which is then put back at
    // the end.
    expected.resize(6);
    expected.push_back("init()");
    EXPECT_EQ(fake.takeCalls(), expected);
    for (const char* name : kSessionEnds) EXPECT_EQ(fake.fire(name), -1) << name;
    pumpFor(std::chrono::milliseconds(50));
    EXPECT_EQ(sessionsClosed, 0);
    bridge.reset();  // no cleanup export to call
    EXPECT_TRUE(fake.takeCalls().empty());
  }
}

TEST_F(UpdaterBridgeTest, WithoutALibraryEveryCheckIsUnavailableAndTriesToLoadItAgain) {
  testing::TempDir folder;
  makeBridge(folder.path());
  expectUnavailable(call("check", checkArguments("f", "k")));
  expectUnavailable(call("check", checkArguments("f", "k")));
  // The library arrives: the next check loads it.
  fs::copy_file(fakeFolder("full") + "/" + UpdaterBridge::kLibraryName,
                folder.file(UpdaterBridge::kLibraryName));
  // Possible only after the copy, and needed before the check so that the log holds all 15 set-up
  // lines and the check, 16 in all.
  FakeUpdater fake(folder.path());
  EXPECT_TRUE(call("check", checkArguments("f", "k")).isSuccess());
  EXPECT_EQ(fake.takeCalls().size(), configured("f", "k", "3.3.0").size() + 1);
}

TEST_F(UpdaterBridgeTest, CallbacksFromTheLibrarysThreadsActOnTheUiThreadWhileTheBridgeLives) {
  FakeUpdater fake(fakeFolder("full"));
  makeBridge(fakeFolder("full"));
  ASSERT_TRUE(call("check", checkArguments("f", "k")).isSuccess());
  for (const char* name : kSessionEnds) {
    SCOPED_TRACE(name);
    const int before = sessionsClosed;
    EXPECT_EQ(fake.fire(name), 1);
    ASSERT_TRUE(pumpUntil([&] { return sessionsClosed == before + 1; }));
    // The wait above ends at the first call; this one would let a second call for the same event
    // show up.
    pumpFor(std::chrono::milliseconds(20));
    EXPECT_EQ(sessionsClosed, before + 1);
  }
  EXPECT_EQ(fake.fire("can_shutdown"), 1);
  EXPECT_EQ(fake.fire("shutdown_request"), 1);
  ASSERT_TRUE(pumpUntil([&] { return closes == 1; }));
  EXPECT_TRUE(closedOnUiThread);

  // A call posted just before the bridge went is dropped, also when another bridge has come;
  // once no bridge lives, callbacks post nothing.
  EXPECT_EQ(fake.fire("update_cancelled"), 1);
  // The loop has not run since the callback fired, so the posted call is still in the queue when
  // its bridge is destroyed. The new bridge on the same hub must not take it over.
  bridge.reset();
  makeBridge(fakeFolder("full"));
  pumpFor(std::chrono::milliseconds(100));
  EXPECT_EQ(sessionsClosed, 6);
  bridge.reset();
  for (const char* name : kSessionEnds) fake.fire(name);
  fake.fire("shutdown_request");
  pumpFor(std::chrono::milliseconds(100));
  EXPECT_EQ(sessionsClosed, 6);
  EXPECT_EQ(closes, 1);
}

// The whole hand-over: the application's update controller reads a newer version from a
// loopback feed and asks the bridge, whose library's session end brings the application back.
class UpdateHandOverTest : public UpdaterBridgeTest {
 protected:
  // Built on first use, so that a test can prepare the feed and take its own handler off the
  // channel before the controller joins the hub. Later calls return the same controller.
  UpdateController& updates() {
    if (!container) {
      container = std::make_unique<AppContainer>(testing::productionEnv(data.path(), true), nullptr,
                                                 nullptr);
      controller = &container->make<UpdateController>(hub, feed.settings());
    }
    return *controller;
  }

  testing::TempDir certs;
  testing::TempDir data;
  testing::FeedServer feed{certs.path()};
  std::unique_ptr<AppContainer> container;
  UpdateController* controller = nullptr;
};

TEST_F(UpdateHandOverTest, ASessionEndedInTheLibraryReturnsTheApplicationToIdle) {
  app.setApplicationHandler(nullptr);  // the controller's end answers now
  feed.list("3.5.0");
  FakeUpdater fake(fakeFolder("full"));
  makeBridge(fakeFolder("full"));
  UpdateController& controller = updates();
  controller.checkManually();
  // Each look takes the lines out of the log, so the condition holds only if one look finds
  // several. That works because the bridge makes its set-up calls and the check within one channel
  // call. The minute leaves time for reading the feed.
  ASSERT_TRUE(pumpUntil([&] { return fake.takeCalls().size() > 1; }, std::chrono::minutes(1)));
  EXPECT_EQ(controller.get().phase, UpdatePhase::session);
  EXPECT_EQ(fake.fire("update_postponed"), 1);
  ASSERT_TRUE(pumpUntil([&] { return controller.get().phase == UpdatePhase::idle; }));
  EXPECT_EQ(controller.get().prompt, 0);
}

TEST_F(UpdateHandOverTest, NoLibraryShowsInTheUpdatePanelAndTheNextCheckLoadsAgain) {
  app.setApplicationHandler(nullptr);
  feed.list("3.5.0");
  testing::TempDir folder;
  makeBridge(folder.path());
  UpdateController& controller = updates();
  // Made before the check, so it has to follow the controller's change to failed rather than read
  // it at the start.
  UpdatePanel panel(controller);
  controller.checkManually();
  ASSERT_TRUE(pumpUntil([&] { return controller.get().phase == UpdatePhase::failed; },
                        std::chrono::minutes(1)));
  pumpFor(std::chrono::milliseconds(20));
  auto* text = panel.findChild<QLabel*>("update-text");
  ASSERT_NE(text, nullptr);
  // After the lead-in comes the bridge's own answer: its code, a colon and its message.
  EXPECT_EQ(text->text().toStdString(),
            "The updater did not start: unavailable: no updater in this build");
  EXPECT_EQ(controller.get().prompt, 1);

  fs::copy_file(fakeFolder("full") + "/" + UpdaterBridge::kLibraryName,
                folder.file(UpdaterBridge::kLibraryName));
  FakeUpdater fake(folder.path());
  // The same controller and bridge go on from the failure: with the library now in the folder, the
  // check reaches a session.
  controller.checkManually();
  ASSERT_TRUE(pumpUntil([&] { return fake.takeCalls().size() > 1; }, std::chrono::minutes(1)));
  EXPECT_EQ(controller.get().phase, UpdatePhase::session);
}

}  // namespace
}  // namespace zentrik
