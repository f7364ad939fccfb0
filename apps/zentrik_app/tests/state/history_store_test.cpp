// The history store and its filters over real history files: the entries of this build's score
// version, every entry for the run lists, the trend's scored runs and the other-version check.
#include <cmath>
#include <cstdio>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "base/atomic_write.h"
#include "engine_host_support.h"
#include "run/history.h"
#include "run/versions.h"
#include "state/history/history_store.h"
#include "state/history/report_lookup.h"
#include "state/host/app_container.h"
#include "test_support.h"

namespace zentrik {
namespace {

using testing::devEnv;
using testing::TempDir;

// The history entry of run `n` (ids "00000000-…", "00000001-…", …) with the keys the
// application reads.
Json entry(int n, const Json& score = 10.0, const Json& version = kScoreVersion) {
  // An id is 36 characters long, 8 digits and a 28-character tail, so 48 bytes hold it with its
  // terminating zero. The leading digits carry the run number, which runsOf reads back.
  char id[48];
  std::snprintf(id, sizeof id, "%08d-0000-4000-8000-000000000000", n);
  return Json{{"id", id},
              {"created", "2026-03-01T10:00:00+0100"},
              {"score", score},
              {"score_role", "npu"},
              {"score_precision", "int8"},
              {"quick", false},
              {"score_version", version},
              {"comparable", true},
              {"path", ""}};
}

// Scores rise with the run number, so entries(3) holds 10, 11 and 12 in file order, oldest first.
Json entries(int count) {
  Json list = Json::array();
  for (int n = 0; n < count; ++n) list.push_back(entry(n, 10.0 + n));
  return list;
}

void writeHistory(const std::string& dataDir, const Json& list) {
  atomicWrite(historyPath(dataDir), list.dump(1));
}

// The run numbers of a list of entries, in its order.
std::vector<int> runsOf(const Json& list) {
  // The first eight characters of an id parse as a decimal number: "00000012-…" gives 12, leading
  // zeros and all. An entry without an id throws and fails the test instead of being passed over.
  std::vector<int> runs;
  for (const Json& e : list) runs.push_back(std::stoi(e.at("id").get<std::string>().substr(0, 8)));
  return runs;
}

// Half open like the standard ranges: range(6, 30) gives 6 to 29, which is 24 runs, and equal
// bounds give none.
std::vector<int> range(int from, int to) {
  std::vector<int> runs;
  for (int n = from; n < to; ++n) runs.push_back(n);
  return runs;
}

TEST(HistoryStore, ThisScoreVersionInTheStoreEveryVersionInAllRunsAndTheReportList) {
  TempDir data;
  // Runs 0 and 2 carry this build's version. The others each miss it in their own way: an older
  // text, no version at all, the text "3.30" and the number 3.3. Only the exact text counts, so
  // neither a longer spelling nor an equal number may slip into the store.
  Json list = Json::array({entry(0), entry(1, 10.0, "3.2"), entry(2), entry(3, 10.0, nullptr),
                           entry(4, 10.0, "3.30"), entry(5, 10.0, 3.3)});
  // The helper can't leave the key out, so run 3 is made with a null version and the key is
  // removed here.
  list[3].erase("score_version");
  writeHistory(data.path(), list);
  AppContainer app(devEnv(data.path(), std::nullopt), nullptr, nullptr);
  HistoryStore& history = app.history();
  EXPECT_EQ(runsOf(history.get()), (std::vector<int>{0, 2}));
  EXPECT_EQ(runsOf(history.allRuns().get()), (std::vector<int>{0, 1, 2, 3, 4, 5}));
  // The report list reads the data folder itself, not the container, and turns the order round:
  // newest run first.
  EXPECT_EQ(runsOf(reportRuns(data.path())), (std::vector<int>{5, 4, 3, 2, 1, 0}));
  EXPECT_TRUE(reportLine(list[1]).ends_with("  ·  score v3.2")) << reportLine(list[1]);
}

TEST(HistoryStore, ReloadReplacesBothListsAndWatchersOfTheStoreSeeTheNewAllRuns) {
  TempDir data;
  writeHistory(data.path(), Json::array({entry(0)}));
  AppContainer app(devEnv(data.path(), std::nullopt), nullptr, nullptr);
  HistoryStore& history = app.history();
  std::vector<std::vector<int>> storeSeen, allSeen, allSeenByStoreWatcher;
  // The store's watcher reads the other list from inside its own notification. This pins the order
  // within a reload: allRuns must hold its new content before watchers of the store are called, or
  // this would record the old {0}.
  auto store = history.state().watch([&](const Json& list) {
    storeSeen.push_back(runsOf(list));
    allSeenByStoreWatcher.push_back(runsOf(history.allRuns().get()));
  });
  auto all = history.allRuns().watch([&](const Json& list) { allSeen.push_back(runsOf(list)); });

  writeHistory(data.path(), Json::array({entry(0), entry(1, 10.0, "3.2"), entry(2)}));
  EXPECT_EQ(runsOf(history.reload()), (std::vector<int>{0, 2}));
  // One call for the one reload. The list {0} from before the watch is absent, so watching alone
  // doesn't call the watcher.
  EXPECT_EQ(storeSeen, (std::vector<std::vector<int>>{{0, 2}}));
  EXPECT_EQ(allSeen, (std::vector<std::vector<int>>{{0, 1, 2}}));
  EXPECT_EQ(allSeenByStoreWatcher, (std::vector<std::vector<int>>{{0, 1, 2}}));

  // A history that can no longer be read empties both; a reload with no change still notifies.
  testing::writeBytes(historyPath(data.path()), "[{\"id\": ");
  // The text ends in the middle of an entry. The reload answers with an empty list and doesn't
  // throw, and the old runs don't linger in either list.
  EXPECT_TRUE(history.reload().empty());
  EXPECT_TRUE(history.allRuns().get().empty());
  history.reload();
  // Three reloads give three notifications: the new runs, the emptying, and the last one where
  // both lists were already empty.
  EXPECT_EQ(storeSeen.size(), 3u);
  EXPECT_EQ(allSeen.size(), 3u);
}

TEST(HistoryStore, TheTrendTakesTheNewest24ScoredRunsOldestFirst) {
  struct Case {
    const char* name;
    Json list;
    std::vector<int> scored;
  };
  // 32 runs, 7 of them without a number: the newest 24 of the other 25.
  Json mixed = entries(32);
  // Four nulls, a text, a truth value and a missing key take out 7 of the 32 runs.
  for (int n : {3, 9, 27, 28}) mixed[n]["score"] = nullptr;
  mixed[12]["score"] = "12.5";
  mixed[20]["score"] = true;
  mixed[31].erase("score");
  // Run 0 has a score too, but it is the 25th counted from the newest, so the list starts at run
  // 1.
  const std::vector<int> mixedScored = {1,  2,  4,  5,  6,  7,  8,  10, 11, 13, 14, 15,
                                        16, 17, 18, 19, 21, 22, 23, 24, 25, 26, 29, 30};
  // The sizes sit around the limit of 24: with 25 runs just run 0 drops out, with 24 none does,
  // and shorter lists come back whole.
  const std::vector<Case> cases = {
      {"30 scored runs", entries(30), range(6, 30)},
      {"25 scored runs", entries(25), range(1, 25)},
      {"24 scored runs", entries(24), range(0, 24)},
      {"3 scored runs", entries(3), range(0, 3)},
      {"no runs", Json::array(), {}},
      {"null, text, truth value and missing scores", mixed, mixedScored},
  };
  for (const Case& c : cases) {
    TempDir data;
    writeHistory(data.path(), c.list);
    AppContainer app(devEnv(data.path(), std::nullopt), nullptr, nullptr);
    EXPECT_EQ(runsOf(scoredRuns(app.history().get())), c.scored) << c.name;
  }
  // Values no file holds, in entries made in memory.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // Zero and a negative number are scores like others, so runs 3 and 4 stay. NaN and both
  // infinities go, and so does an array, even one that holds a number.
  const Json inMemory = Json::array({entry(0, nan), entry(1, inf), entry(2, -inf), entry(3, 0),
                                     entry(4, -1.5), entry(5, Json::array({1.0}))});
  EXPECT_EQ(runsOf(scoredRuns(inMemory)), (std::vector<int>{3, 4}));
}

TEST(HistoryStore, IsNumTakesFiniteNumbersOnly) {
  const double inf = std::numeric_limits<double>::infinity();
  // The limits of what counts: 1e308 is close to the largest double but still finite, and
  // 18446744073709551615 is the largest unsigned 64-bit value, too big for a signed one. A truth
  // value is not taken as 1, and a text is not parsed.
  const std::vector<std::pair<Json, bool>> cases = {
      {0, true},
      {-7, true},
      {1.5, true},
      {-0.0, true},
      {1e308, true},
      {Json(18446744073709551615u), true},
      {std::nan(""), false},
      {inf, false},
      {-inf, false},
      {true, false},
      {"1.5", false},
      {nullptr, false},
      {Json::array({1}), false},
      {Json::object(), false},
  };
  for (const auto& [value, expected] : cases) EXPECT_EQ(isNum(value), expected) << value;
}

TEST(HistoryStore, OtherVersionRunsCountOnlyWhenComparable) {
  struct Case {
    const char* name;
    const char* file;  // history_v2.json, none: no file
    bool expected;
  };
  // A run counts when its version differs from this build's, older, newer or absent, and its
  // comparable is the JSON value true. The text "true" and the number 1 don't pass for it. A file
  // that is missing, broken or no list answers false and doesn't throw.
  const std::vector<Case> cases = {
      {"no history", nullptr, false},
      {"a history that is not JSON", "[{\"score_version\": \"3.2\", ", false},
      {"a history that is not a list", R"({"score_version": "3.2", "comparable": true})", false},
      {"only this version", R"([{"score_version": "3.3", "comparable": true}])", false},
      {"a comparable older run", R"([{"score_version": "3.3", "comparable": true},
                                     {"score_version": "3.2", "comparable": true}])",
       true},
      {"an older run not comparable", R"([{"score_version": "3.2", "comparable": false}])", false},
      {"comparable only as a text", R"([{"score_version": "3.2", "comparable": "true"}])", false},
      {"comparable as a number", R"([{"score_version": "3.2", "comparable": 1}])", false},
      {"no version at all", R"([{"comparable": true}])", true},
      {"a newer version", R"([{"score_version": "3.4", "comparable": true}])", true},
  };
  for (const Case& c : cases) {
    TempDir data;
    // The bytes are written as they are, since writeHistory could only produce well-formed JSON.
    if (c.file != nullptr) testing::writeBytes(historyPath(data.path()), c.file);
    EXPECT_EQ(hasOtherVersionRuns(data.path()), c.expected) << c.name;
  }
}

}  // namespace
}  // namespace zentrik
