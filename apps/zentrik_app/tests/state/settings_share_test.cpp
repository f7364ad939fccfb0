// The settings store and the sharing controller on real files: settings.json is written through
// the store, the sharing state follows it, and uploads go over HTTPS (TLS verified) to the
// results service stand-in on loopback.
#include <chrono>
#include <cmath>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "base/atomic_write.h"
#include "base/errors.h"
#include "engine_host_support.h"
#include "event_pump.h"
#include "install_consent.h"
#include "json/json_parse.h"
#include "json/settings.h"
#include "keep_step.h"
#include "results_service.h"
#include "state/host/app_container.h"
#include "state/settings/settings_store.h"
#include "state/settings/share_controller.h"
#include "submit.h"
#include "test_support.h"

namespace zentrik {
namespace {

using testing::devEnv;
using testing::keepStep;
using testing::keptRecord;
using testing::kSubmissionsPath;
using testing::pumpUntil;
using testing::ResultsService;
using testing::ScriptedAnswer;
using testing::TempDir;

// Uploads over loopback end in well under a second; this only keeps a broken one from hanging.
constexpr auto kUploadWait = std::chrono::seconds(60);
const std::string kTerms(kCurrentTermsVersion);

// ---- The settings store ----

TEST(SettingsStore, EverySetRewritesTheFileAndNotifiesAlsoForAnUnchangedValue) {
  TempDir data;
  AppContainer app(devEnv(data.path(), std::nullopt), nullptr, nullptr);
  SettingsStore& settings = app.settings();
  // The store begins with whatever loadSettings gives for the still empty folder.
  EXPECT_EQ(settings.get(), loadSettings(data.path()));
  int notices = 0;
  // The subscription has to stay in a variable: once it is dropped, the watcher is no longer
  // called.
  auto watch = settings.state().watch([&](const Json& map) {
    ++notices;
    EXPECT_EQ(map.at("quick"), true);
  });
  // Round 2 sets the value that round 1 already stored. The planted file shows that each round
  // rewrites, and the count shows that each one notifies.
  for (int round = 1; round <= 2; ++round) {
    // A key the file may hold but the settings do not know: only a rewrite makes it go.
    testing::writeBytes(data.file("settings.json"), R"({"quick": true, "left_by_hand": 1})");
    settings.set("quick", true);
    EXPECT_EQ(notices, round);
    const std::string file = readFile(data.file("settings.json"));
    EXPECT_EQ(file.find("left_by_hand"), std::string::npos) << "round " << round;
    EXPECT_EQ(decodeJson(file), settings.get());
  }
  EXPECT_EQ(settings.get().at("quick"), true);
}

// The failures arise at different points: the key is unknown, the value cannot be encoded (JSON
// has no NaN), or the write itself fails. In each the state, the watchers and the file must look
// as if set had not been called, so the state may change only once the write has succeeded.
TEST(SettingsStore, AFailingSetLeavesTheStateAndTheFile) {
  struct Case {
    const char* name;
    std::string key;
    Json value;
    bool folderInPlace;  // settings.json is a folder, so the write cannot replace it
    const char* error;   // the failure's class name
    // Null where the text is not pinned; the class name alone is checked then.
    const char* message;
  };
  const std::vector<Case> cases = {
      {"an unknown key", "no_such_setting", true, false, "ArgumentError", "unknown setting"},
      {"a folder where the file belongs", "quick", true, true, "FileSystemException", nullptr},
      {"a value the file cannot hold", "quick", Json(std::nan("")), false, "ArgumentError",
       nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir data;
    // Gives the folder a settings.json, so that `before` has content to compare. In the folder
    // case the file is removed first, since a directory cannot be created where a file stands.
    setSetting("extras", true, data.path());
    if (c.folderInPlace) {
      std::filesystem::remove(data.file("settings.json"));
      std::filesystem::create_directory(data.file("settings.json"));
    }
    // A directory has no text to read, so that case checks the file type at the end instead.
    const std::string before =
        c.folderInPlace ? std::string() : readFile(data.file("settings.json"));
    AppContainer app(devEnv(data.path(), std::nullopt), nullptr, nullptr);
    SettingsStore& settings = app.settings();
    const Json state = settings.get();
    int notices = 0;
    auto watch = settings.state().watch([&](const Json&) { ++notices; });
    try {
      settings.set(c.key, c.value);
      ADD_FAILURE() << "the set went through";
    } catch (const ZentrikError& e) {
      EXPECT_STREQ(e.className(), c.error);
      if (const auto* argument = dynamic_cast<const ArgumentError*>(&e); c.message && argument) {
        EXPECT_EQ(argument->message(), c.message);
      }
    }
    EXPECT_EQ(settings.get(), state);
    EXPECT_EQ(notices, 0);
    if (c.folderInPlace)
      EXPECT_TRUE(std::filesystem::is_directory(data.file("settings.json")));
    else
      EXPECT_EQ(readFile(data.file("settings.json")), before);
  }
}

// ---- Sharing ----

struct Truths {
  // Both are derived truths, not the raw settings: the text "true" in share_results gives false
  // here, and an accepted terms version counts only if it is the current one.
  bool shareResults;
  bool termsAccepted;
};

void expectState(const ShareState& state, Truths expected) {
  EXPECT_EQ(state.shareResults, expected.shareResults);
  EXPECT_EQ(state.termsAccepted, expected.termsAccepted);
}

// One start of the application over a data folder of its own, uploading to the service.
class SharingApp {
 public:
  // Nothing is started here: app() and share() dereference null pointers until start() has run.
  // The order is queue(), then settings written to the file, then start(), because the application
  // begins from the folder as it finds it. The service is held by reference and has to outlive
  // this object.
  explicit SharingApp(ResultsService& service) : service_(service) {}
  // Queues `count` submissions as kept runs do (the terms accepted and sharing on then), each
  // with the install registration they need.
  void queue(int count) {
    // The terms come first so that the runs below are kept with sharing on; even a count of 0
    // leaves the terms accepted. A failed ASSERT leaves only this helper, and the calling test
    // goes on.
    acceptTerms(data_.path());
    for (int i = 0; i < count; ++i)
      ASSERT_TRUE(keepStep(keptRecord(100.0 + i), data_.path(), std::nullopt));
  }
  // Starts the application over the data folder as it is now, uploading to `url`.
  void start(const std::string& url) {
    app_ = std::make_unique<AppContainer>(
        devEnv(data_.path(), std::nullopt, {{"ZENTRIK_SUBMIT_URL", url}}), nullptr, nullptr);
    // The controller is built on the container, so the container is made first. The service's
    // trust is what lets TLS verification accept its certificate.
    share_ = std::make_unique<ShareController>(*app_, service_.trust());
  }
  void start() { start(service_.submissionsUrl()); }

  const std::string& dataDir() const { return data_.path(); }
  AppContainer& app() { return *app_; }
  ShareController& share() { return *share_; }
  // Counts the outbox in the data folder, not a number the application keeps.
  size_t queued() const { return pendingSubmissions(data_.path()).size(); }

 private:
  ResultsService& service_;
  // Declared before the application and the controller, so it is destroyed after them and its
  // files outlast both.
  TempDir data_;
  std::unique_ptr<AppContainer> app_;
  std::unique_ptr<ShareController> share_;  // before the container goes
};

using Done = ShareController::Done;

TEST(Sharing, SwitchingSharingAndAcceptingTheTerms) {
  ResultsService service;
  struct Case {
    const char* name;
    int queued;
    Json settings;  // written to the file after the queue, before the application starts
    std::function<void(ShareController&, Done)> act;
    Truths initial;
    // (terms_accepted, share_results) of every settings map the store announced, in order.
    std::vector<std::pair<Json, Json>> settingsSeen;
    // Each settings change in these cases adds one, and an upload that sent something adds one
    // more: accepting the terms with one queued run gives 3, for the terms, for sharing and for
    // the upload.
    int shareNotices;
    Truths final;
    size_t posted;
    size_t queuedAfter;
  };
  const std::vector<Case> cases = {
      {"turning sharing on with an empty outbox sends nothing",
       0,
       {{"terms_accepted", kTerms}, {"share_results", false}},
       [](ShareController& s, Done done) { s.setEnabled(true, done); },
       {false, true},
       {{kTerms, true}},
       1,
       {true, true},
       0,
       0},
      {"turning sharing off leaves the queue",
       2,
       Json::object(),
       [](ShareController& s, Done done) { s.setEnabled(false, done); },
       {true, true},
       {{kTerms, false}},
       1,
       {false, true},
       0,
       2},
      {"what stayed queued while sharing was off goes once it is on again",
       2,
       Json::object(),
       [](ShareController& s, Done done) {
         // The second switch starts from the first one's completion, so the two announcements come
         // in a fixed order.
         s.setEnabled(false, [&s, done] { s.setEnabled(true, done); });
       },
       {true, true},
       {{kTerms, false}, {kTerms, true}},
       3,  // off, on, and the copy after the upload that sent
       {true, true},
       2,
       0},
      {"an earlier terms date is not accepted; accepting writes the terms, then sharing, then "
       "uploads",
       1,
       {{"terms_accepted", "2025-06-01"}, {"share_results", false}},
       [](ShareController& s, Done done) { s.accept(done); },
       {false, false},
       {{kTerms, false}, {kTerms, true}},
       3,
       {true, true},
       1,
       0},
      {"the text \"true\" is not sharing, for the state and for the upload alike",
       1,
       {{"share_results", "true"}},
       [](ShareController& s, Done done) { s.flushQueue([done](int) { done(); }); },
       {false, true},
       {},
       0,
       {false, true},
       0,
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SharingApp run(service);
    run.queue(c.queued);
    // Written straight to the file, with no store running yet to announce it; the values override
    // what queue() left, such as sharing being on.
    for (const auto& [key, value] : c.settings.items()) setSetting(key, value, run.dataDir());
    // The service lives through all the cases, so its count is taken here and each case is judged
    // by the difference.
    const size_t postedBefore = service.received(kSubmissionsPath).size();
    run.start();
    expectState(run.share().get(), c.initial);

    std::vector<std::pair<Json, Json>> seen;
    auto settingsWatch = run.app().settings().state().watch([&](const Json& map) {
      seen.emplace_back(map.at("terms_accepted"), map.at("share_results"));
    });
    int notices = 0;
    auto shareWatch = run.share().state().watch([&](const ShareState&) { ++notices; });
    bool done = false;
    c.act(run.share(), [&] { done = true; });
    // The completion arrives through this thread's event loop, so a wait that did not pump events
    // would not see it.
    ASSERT_TRUE(pumpUntil([&] { return done; }, kUploadWait));

    EXPECT_EQ(seen, c.settingsSeen);
    EXPECT_EQ(notices, c.shareNotices);
    expectState(run.share().get(), c.final);
    EXPECT_EQ(service.received(kSubmissionsPath).size() - postedBefore, c.posted);
    EXPECT_EQ(run.queued(), c.queuedAfter);
    EXPECT_EQ(loadSettings(run.dataDir()), run.app().settings().get());
  }
  EXPECT_TRUE(service.complaints().empty());
}

TEST(Sharing, AFlushThatSentSomethingTellsShareWatchersWithTheSameValues) {
  ResultsService service;
  SharingApp run(service);
  run.queue(2);
  run.start();
  std::vector<std::pair<bool, bool>> notices;
  auto watch = run.share().state().watch([&](const ShareState& state) {
    notices.emplace_back(state.shareResults, state.termsAccepted);
  });
  // -1 stands for no answer yet, because 0 is a real answer.
  int sent = -1;
  run.share().flushQueue([&](int n) { sent = n; });
  ASSERT_TRUE(pumpUntil([&] { return sent >= 0; }, kUploadWait));
  EXPECT_EQ(sent, 2);
  // Two uploads give one notice: it comes once for the flush, not for each submission.
  EXPECT_EQ(notices, (std::vector<std::pair<bool, bool>>{{true, true}}));
  EXPECT_EQ(service.received(kSubmissionsPath).size(), 2u);
  EXPECT_EQ(run.queued(), 0u);

  // Nothing left to send: nobody hears of the flush.
  sent = -1;
  run.share().flushQueue([&](int n) { sent = n; });
  ASSERT_TRUE(pumpUntil([&] { return sent >= 0; }, kUploadWait));
  EXPECT_EQ(sent, 0);
  EXPECT_EQ(notices.size(), 1u);
  EXPECT_TRUE(service.complaints().empty());
}

TEST(Sharing, AFlushWhileAnotherRunsSendsNothingAndLeavesTheFirstAlone) {
  ResultsService service;
  // The final `true` makes the service hold this answer until release(), which keeps the first
  // flush in progress for as long as the test needs.
  service.script(kSubmissionsPath,
                 ScriptedAnswer(201, R"({"receipt_sha256": "0123456789abcdef"})", "", true));
  SharingApp run(service);
  run.queue(1);
  run.start();
  int notices = 0;
  auto watch = run.share().state().watch([&](const ShareState&) { ++notices; });
  int first = -1, second = -1;
  run.share().flushQueue([&](int n) { first = n; });
  // Once the service holds the request, the first flush is certainly under way; without this wait
  // the second might not meet a running one.
  ASSERT_TRUE(service.waitForHeld());
  run.share().flushQueue([&](int n) { second = n; });
  ASSERT_TRUE(pumpUntil([&] { return second >= 0; }, kUploadWait));
  // The second flush answers 0 without waiting its turn: `first` is still unanswered at this
  // point.
  EXPECT_EQ(second, 0);
  EXPECT_EQ(first, -1);
  EXPECT_EQ(notices, 0);
  service.release();
  ASSERT_TRUE(pumpUntil([&] { return first >= 0; }, kUploadWait));
  EXPECT_EQ(first, 1);
  EXPECT_EQ(notices, 1);
  EXPECT_EQ(service.received(kSubmissionsPath).size(), 1u);
}

TEST(Sharing, AFailureEscapingTheUploadIsPrintedAndCountsAsNothingSent) {
  ResultsService service;
  SharingApp run(service);
  run.queue(1);
  // Plain http to another machine: the upload refuses the endpoint with an exception.
  run.start("http://results.example/v1/submissions");
  int notices = 0;
  auto watch = run.share().state().watch([&](const ShareState&) { ++notices; });
  int sent = -1;
  bool failed = false;
  ::testing::internal::CaptureStdout();
  run.share().flushQueue([&](int n) { sent = n; }, [&](std::exception_ptr) { failed = true; });
  // The outcome is stored and the capture ended before the assertion, since a failing ASSERT_TRUE
  // returns at once and would leave stdout captured.
  const bool ended = pumpUntil([&] { return sent >= 0 || failed; }, kUploadWait);
  const std::string out = ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(ended);
  // The failure callback stays silent: the exception becomes a printed line and a count of 0, and
  // the submission remains queued.
  EXPECT_EQ(sent, 0);
  EXPECT_FALSE(failed);
  EXPECT_EQ(out,
            "upload: Invalid argument(s): results endpoint must be https: "
            "http://results.example/v1/submissions\n");
  EXPECT_EQ(notices, 0);
  expectState(run.share().get(), {true, true});
  EXPECT_EQ(run.queued(), 1u);
}

}  // namespace
}  // namespace zentrik
