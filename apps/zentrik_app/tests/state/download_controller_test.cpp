// The download controller over real downloads: the scripted HTTPS download server, the real
// download job and store, and the real engine host's plan previews after a download or a removal.
#include "state/downloads/download_controller.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/atomic_write.h"
#include "download_fixture.h"
#include "file_lock.h"
#include "probe_process.h"
#include "state/run/run_controller.h"

namespace zentrik {
namespace {

namespace fs = std::filesystem;
using testing::Answer;
using testing::DownloadFixture;
using testing::fileObject;
using testing::noise;
using testing::pumpUntil;

// Every state the controller goes through, in order.
struct StateLog {
  explicit StateLog(DownloadController& downloads)
      : subscription(
            downloads.state().watch([this](const DownloadState& s) { seen.push_back(s); })) {}
  std::vector<DownloadState> seen;
  Subscription subscription;
};

// Waits for the plan preview that a download or a removal starts: the state leaves `none`, or
// stays there once the preview has printed its result.
bool awaitPlan(DownloadFixture& fixture, int prompt) {
  return pumpUntil([&] { return fixture.downloads().get().prompt == prompt; },
                   std::chrono::minutes(1));
}

TEST(DownloadControllerTest, ADownloadReportsItsPairsInOrderAndTheNewPlanDecidesWhatFollows) {
  struct Case {
    const char* name;
    DownloadFixture::Pack pack;
    DownloadPhase after;  // once the new plan has arrived
    int prompt;
  };
  const Case cases[] = {
      // The test objects are not the pack's files: the slim build still misses every one of
      // them, and since the phase was none when the plan came, the panel opens again.
      {"the new plan still misses files", DownloadFixture::Pack::slim, DownloadPhase::needed, 2},
      {"the new plan misses nothing", DownloadFixture::Pack::small, DownloadPhase::none, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DownloadFixture fixture(c.pack);
    DownloadController& downloads = fixture.downloads();
    const std::vector<testing::TestObject> objects = {fileObject(noise(300000, 1)),
                                                      fileObject(noise(200000, 2))};
    const MissingSet missing = fixture.serve(objects);
    downloads.planned(missing, false);
    ASSERT_EQ(downloads.get().phase, DownloadPhase::needed);
    ASSERT_EQ(downloads.get().prompt, 1);

    StateLog log(downloads);
    downloads.start();
    ASSERT_EQ(downloads.get().phase, DownloadPhase::downloading);
    EXPECT_EQ(downloads.get().done, 0);
    EXPECT_EQ(downloads.get().total, missing.downloadBytes());
    // A stop before the job has announced its command channel does nothing; plans that arrive
    // meanwhile change nothing either.
    downloads.stop();
    downloads.planned(std::nullopt, false);
    downloads.planned(missing, true);
    EXPECT_EQ(log.seen.size(), 1u);
    ASSERT_TRUE(fixture.awaitEnd());
    ASSERT_TRUE(awaitPlan(fixture, c.prompt));
    pumpUntil([&] { return downloads.get().phase == c.after; }, std::chrono::minutes(1));

    // Pairs while downloading, their byte counts never going back, ending with everything; then
    // none with the counts kept, then the new plan's result.
    int64_t last = 0;
    size_t i = 1;
    for (; i < log.seen.size() && log.seen[i].phase == DownloadPhase::downloading; ++i) {
      EXPECT_GE(log.seen[i].done, last);
      EXPECT_EQ(log.seen[i].total, missing.downloadBytes());
      last = log.seen[i].done;
    }
    EXPECT_GT(i, 1u) << "no progress pair";
    EXPECT_EQ(last, missing.downloadBytes());
    ASSERT_LT(i, log.seen.size());
    EXPECT_EQ(log.seen[i].phase, DownloadPhase::none);
    EXPECT_EQ(log.seen[i].done, missing.downloadBytes());
    EXPECT_EQ(log.seen[i].prompt, 1);
    EXPECT_EQ(log.seen[i].message, std::nullopt);
    EXPECT_EQ(downloads.get().phase, c.after);
    EXPECT_EQ(downloads.get().prompt, c.prompt);
    for (size_t k = 0; k < objects.size(); ++k)
      EXPECT_EQ(readFile(missing.files[k].path), objects[k].content);
  }
}

TEST(DownloadControllerTest, AStopEndsInFailedWithItsCountsAndDownloadStartsAgainFromTheSet) {
  DownloadFixture fixture;
  DownloadController& downloads = fixture.downloads();
  const testing::TestObject object = fileObject(noise(400000, 3));
  const MissingSet missing = fixture.serve({object}, {Answer::hold, Answer::serve});
  downloads.planned(missing, false);
  downloads.start();
  // The first bytes have arrived: the job has long announced its command channel.
  ASSERT_TRUE(pumpUntil([&] { return downloads.get().done > 0; }, std::chrono::minutes(1)));
  const DownloadState before = downloads.get();
  downloads.stop();
  ASSERT_TRUE(fixture.awaitEnd());
  EXPECT_EQ(downloads.get().phase, DownloadPhase::failed);
  EXPECT_EQ(downloads.get().message, std::optional<std::string>("Download stopped."));
  EXPECT_EQ(downloads.get().done, before.done);
  EXPECT_EQ(downloads.get().total, before.total);
  EXPECT_EQ(downloads.get().prompt, 1);

  downloads.start();
  EXPECT_EQ(downloads.get().phase, DownloadPhase::downloading);
  EXPECT_EQ(downloads.get().done, 0);
  EXPECT_EQ(downloads.get().message, std::nullopt);
  ASSERT_TRUE(fixture.awaitEnd());
  EXPECT_EQ(readFile(missing.files[0].path), object.content);
  // The second request continued the partial file.
  const auto seen = fixture.server().seen();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1].range.rfind("bytes=", 0), 0u);
  EXPECT_NE(seen[1].range, "bytes=0-");
}

TEST(DownloadControllerTest, FailuresEndInFailedWithTheirTextAndTheNextPlanDecides) {
  struct Case {
    const char* name;
    std::vector<Answer> script;
    bool holdLock;
    std::string message;  // the start of the failure text
  };
  const Case cases[] = {
      {"the store lock held by a run", {}, true, kFetchBusyText},
      {"the server no longer has the object", {Answer::notFound}, false, "is no longer available"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DownloadFixture fixture;
    DownloadController& downloads = fixture.downloads();
    const MissingSet missing = fixture.serve({fileObject(noise(1000, 4))}, c.script);
    std::optional<StoreLock> lock;
    if (c.holdLock) {
      lock = StoreLock::tryAcquire(fixture.store().lockPath());
      ASSERT_TRUE(lock);
    }
    downloads.planned(missing, false);
    downloads.start();
    ASSERT_TRUE(fixture.awaitEnd());
    const DownloadState failed = downloads.get();
    EXPECT_EQ(failed.phase, DownloadPhase::failed);
    ASSERT_TRUE(failed.message);
    EXPECT_NE(failed.message->find(c.message), std::string::npos) << *failed.message;
    EXPECT_FALSE(fs::exists(missing.files[0].path));

    // A refused run raises the prompt each time and keeps the failure on screen.
    EXPECT_TRUE(downloads.blocksRun());
    EXPECT_TRUE(downloads.blocksRun());
    EXPECT_EQ(downloads.get().prompt, failed.prompt + 2);
    EXPECT_EQ(downloads.get().message, failed.message);
    EXPECT_EQ(downloads.get().phase, DownloadPhase::failed);
    // A plan that misses nothing resets the prompt, opening nothing.
    downloads.planned(MissingSet{}, false);
    EXPECT_EQ(downloads.get().phase, DownloadPhase::none);
    EXPECT_EQ(downloads.get().prompt, 0);
    EXPECT_FALSE(downloads.blocksRun());
  }
}

TEST(DownloadControllerTest, PlansAndRefusedRunsMoveThePromptAsTheTableSays) {
  DownloadFixture fixture;
  DownloadController& downloads = fixture.downloads();
  const MissingSet first = fixture.serve({fileObject("a")});
  const MissingSet second = fixture.serve({fileObject("bb"), fileObject("ccc")});
  enum Step { planFirst, planSecond, planRestart, planNothing, planNone, blocks };
  struct Case {
    Step step;
    DownloadPhase phase;
    int prompt;
    bool blocked;  // for `blocks`
  };
  const Case cases[] = {
      {blocks, DownloadPhase::none, 0, false},        // nothing to refuse a run for
      {planFirst, DownloadPhase::needed, 1, false},   // none → needed opens the panel
      {planSecond, DownloadPhase::needed, 1, false},  // a new set while needed: kept
      {blocks, DownloadPhase::needed, 2, true},
      {blocks, DownloadPhase::needed, 3, true},
      {planRestart, DownloadPhase::restart, 4, false},
      {planFirst, DownloadPhase::needed, 4, false},  // from restart: kept
      {planRestart, DownloadPhase::restart, 5, false},
      {planRestart, DownloadPhase::restart, 6, false},  // every restart plan opens it again
      {blocks, DownloadPhase::restart, 7, true},
      {planNothing, DownloadPhase::none, 0, false},  // reset
      {planSecond, DownloadPhase::needed, 1, false},
      {planNone, DownloadPhase::none, 0, false},  // no set at all resets too
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(i);
    bool blocked = false;
    switch (c.step) {
      case planFirst:
        downloads.planned(first, false);
        break;
      case planSecond:
        downloads.planned(second, false);
        break;
      case planRestart:
        downloads.planned(std::nullopt, true);
        break;
      case planNothing:
        downloads.planned(MissingSet{}, false);
        break;
      case planNone:
        downloads.planned(std::nullopt, false);
        break;
      case blocks:
        blocked = downloads.blocksRun();
        break;
    }
    EXPECT_EQ(downloads.get().phase, c.phase);
    EXPECT_EQ(downloads.get().prompt, c.prompt);
    EXPECT_EQ(blocked, c.blocked);
  }
  // The latest set is the one a download takes.
  downloads.planned(second, false);
  EXPECT_EQ(downloads.get().missing->files.size(), 2u);
  EXPECT_EQ(downloads.get().missing->downloadBytes(), second.downloadBytes());
}

TEST(DownloadControllerTest, StartDoesNothingWithoutASetOrDuringARun) {
  DownloadFixture fixture;
  DownloadController& downloads = fixture.downloads();
  downloads.start();
  EXPECT_EQ(downloads.get().phase, DownloadPhase::none);
  downloads.planned(std::nullopt, true);
  downloads.start();  // a restart plan carries no set
  EXPECT_EQ(downloads.get().phase, DownloadPhase::restart);

  const MissingSet missing = fixture.serve({fileObject("x")});
  downloads.planned(missing, false);
  RunController& runs = fixture.app().runController();
  ASSERT_EQ(runs.press(), PressOutcome::started);  // no session: nothing else starts
  downloads.start();
  EXPECT_EQ(downloads.get().phase, DownloadPhase::needed);
  runs.requestStop();
  downloads.start();  // stopping is still a run
  EXPECT_EQ(downloads.get().phase, DownloadPhase::needed);
  runs.finish(RunPhase::stopped);
  downloads.start();
  EXPECT_EQ(downloads.get().phase, DownloadPhase::downloading);
  ASSERT_TRUE(fixture.awaitEnd());
  EXPECT_EQ(fixture.server().seen().size(), 1u);
}

// removeAll, waiting for its answer.
std::optional<std::string> removeAll(DownloadController& downloads) {
  std::optional<std::optional<std::string>> answer;
  downloads.removeAll([&](std::optional<std::string> text) { answer = std::move(text); });
  if (!pumpUntil([&] { return answer.has_value(); }, std::chrono::minutes(1))) {
    ADD_FAILURE() << "removeAll did not answer";
    return "no answer";
  }
  return *answer;
}

TEST(DownloadControllerTest, RemoveAllDeletesTheStoreWritesTheManifestBackAndPlansAgain) {
  DownloadFixture fixture;
  DownloadController& downloads = fixture.downloads();
  const ComponentStore store = fixture.store();
  const std::string manifest = store.packDir() + "/manifest.json";
  const std::string kept = store.downloadsDir() + "/partial.part";
  fs::create_directories(store.downloadsDir());
  testing::writeBytes(kept, "partial");

  // Refused during a run and during a download, deleting nothing.
  RunController& runs = fixture.app().runController();
  ASSERT_EQ(runs.press(), PressOutcome::started);
  EXPECT_EQ(removeAll(downloads),
            std::optional<std::string>(DownloadController::kRemoveRefusedText));
  runs.finish(RunPhase::complete);
  downloads.planned(fixture.serve({fileObject(noise(1000, 5))}, {Answer::hold}), false);
  downloads.start();
  EXPECT_EQ(removeAll(downloads),
            std::optional<std::string>(DownloadController::kRemoveRefusedText));
  ASSERT_TRUE(pumpUntil([&] { return downloads.get().done > 0; }, std::chrono::minutes(1)));
  downloads.stop();
  ASSERT_TRUE(pumpUntil([&] { return downloads.get().phase == DownloadPhase::failed; },
                        std::chrono::minutes(1)));
  EXPECT_TRUE(fs::exists(kept));

  // Another process's run holds the store: its files stay.
  {
    testing::ProbeProcess holder({"store-lock", store.lockPath()});
    ASSERT_TRUE(holder.started());
    ASSERT_EQ(holder.readLine(), "held");
    EXPECT_EQ(removeAll(downloads),
              std::optional<std::string>(DownloadController::kFilesInUseText));
    EXPECT_TRUE(fs::exists(kept));
    EXPECT_EQ(downloads.get().phase, DownloadPhase::failed);
  }

  // Removed: the manifest is back, the state reset, and the new plan misses the pack's files.
  struct Case {
    const char* name;
    bool storeThere;
  };
  for (const Case c : {Case{"a store with files", true}, Case{"no store folder", false}}) {
    SCOPED_TRACE(c.name);
    if (!c.storeThere) fs::remove_all(store.root());
    StateLog log(downloads);
    EXPECT_EQ(removeAll(downloads), std::nullopt);
    EXPECT_FALSE(fs::exists(kept));
    EXPECT_TRUE(fs::is_regular_file(manifest));
    ASSERT_FALSE(log.seen.empty());
    EXPECT_EQ(log.seen[0].phase, DownloadPhase::none);
    EXPECT_EQ(log.seen[0].prompt, 0);
    ASSERT_TRUE(awaitPlan(fixture, 1));
    EXPECT_EQ(downloads.get().phase, DownloadPhase::needed);
    ASSERT_TRUE(downloads.get().missing);
    EXPECT_FALSE(downloads.get().missing->isEmpty());
    EXPECT_EQ(downloads.get().missing->files.front().path.rfind(store.packDir() + "/", 0), 0u);
  }
}

}  // namespace
}  // namespace zentrik
