/*
 * Checks the JSON form of the run events and the clearing of the journal of a run in progress.
 * Events are dumped to text and compared as such, so the order of the keys counts as well as the
 * values. The store is led through a missing file, a plain file and a folder in the file's place,
 * in that order, within one temporary folder.
 */
#include "run/events.h"

#include <filesystem>

#include <gtest/gtest.h>

#include "base/errors.h"
#include "run/journal.h"
#include "test_support.h"

namespace zentrik {
namespace {

TEST(Events, MapFormIsTheTypeThenThePayload) {
  const Json step = Json::parse(R"({"workload": "w"})");
  struct Case {
    EngineEventPtr event;
    const char* json;
  } cases[] = {
      {std::make_shared<PlanEvent>(Json::array({step})),
       R"({"event":"plan","steps":[{"workload":"w"}]})"},
      {std::make_shared<StepEvent>(-1, step),
       R"({"event":"step","index":-1,"step":{"workload":"w"}})"},
      {std::make_shared<ProgressEvent>(0.25), R"({"event":"progress","fraction":0.25})"},
      {std::make_shared<EntryEvent>(step), R"({"event":"entry","entry":{"workload":"w"}})"},
      {std::make_shared<LogEvent>("nothing to run"),
       R"({"event":"log","message":"nothing to run"})"},
      {std::make_shared<DoneEvent>(Json::parse(R"({"id": "r"})")),
       R"({"event":"done","record":{"id":"r"}})"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.event->toJson().dump(), c.json) << c.event->type();
}

TEST(JournalStore, ClearDeletesOnlyTheJournalFile) {
  testing::TempDir tmp;
  JournalStore store(tmp.path());
  EXPECT_EQ(store.path(), tmp.path() + "/run_in_progress.json");
  // Clearing with no journal on disk succeeds, so a caller need not look first.
  EXPECT_NO_THROW(store.clear());
  testing::writeBytes(store.path(), "{}");
  testing::writeBytes(tmp.file("settings.json"), "{}");
  store.clear();
  EXPECT_FALSE(std::filesystem::exists(store.path()));
  EXPECT_TRUE(std::filesystem::exists(tmp.file("settings.json")));
  std::filesystem::create_directory(store.path());
  // The file inside makes the folder non-empty, so a plain remove fails on it and clear has to
  // report that by throwing.
  testing::writeBytes(store.path() + "/x", "");
  EXPECT_THROW(store.clear(), FileSystemError);

  RunJournal journal(Json::object(), Json::array(), 1.5);
  EXPECT_EQ(journal.pass, 0);
  EXPECT_FALSE(journal.inFlight);
  EXPECT_TRUE(journal.attempts.empty());
}

}  // namespace
}  // namespace zentrik
