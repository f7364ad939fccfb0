// The previous run's marks on the live chart, from the history and the record files it names,
// read through the cache of the last four records.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "run_maps.h"
#include "state/home/ghost.h"
#include "test_support.h"

namespace zentrik {
namespace {

namespace fs = std::filesystem;
using testing::cpuRecord;
using testing::entryMap;
using testing::historyEntry;
using testing::TempDir;
using testing::writeJsonFile;

// Reads the one bar that most tests here use, row "w" on unit "cpu"; none when the ghost has no
// such bar.
std::optional<double> cpuTops(const Ghost& ghost) {
  const double* value = ghost.tops.find({"w", "cpu"});
  return value != nullptr ? std::optional(*value) : std::nullopt;
}

// Rewrites a record file and puts its modification time back, so only a re-read sees it.
void rewriteKeepingTime(const std::string& path, double tops) {
  // Must be read before the write, which sets a new time.
  const fs::file_time_type before = fs::last_write_time(path);
  writeJsonFile(path, cpuRecord(tops));
  fs::last_write_time(path, before);
}

TEST(GhostFromHistory, TakesTheNewestFullRunElseTheNewestQuickRunWithARecord) {
  TempDir data;
  const std::string quickNew = data.file("quick_new.json");
  const std::string full = data.file("full.json");
  const std::string quickOld = data.file("quick_old.json");
  // The TOPS in the records differ from the scores in the history entries, so the cases show which
  // source is used: the bars come from the record, the caption's number from the entry's score.
  writeJsonFile(quickNew, cpuRecord(9.0));
  writeJsonFile(full, cpuRecord(4.0));
  writeJsonFile(quickOld, cpuRecord(2.0));
  // 12.25 lies exactly halfway between two one-decimal values, and the caption is expected to show
  // 12.2, not 12.3.
  const Json fullEntry = historyEntry(full, 12.25, false, "2025-03-07T10:00:00+0100");
  const Json quickNewEntry = historyEntry(quickNew, 30.0, true, "2025-04-01T10:00:00+0100");
  const Json quickOldEntry = historyEntry(quickOld, 5.0, true, "not a date");
  // This file is never written. Its entry and the one without a path are full runs placed last in
  // the histories, so they would win if a record were not required.
  const Json gone = historyEntry(data.file("gone.json"), 50.0, false);
  Json noPath = historyEntry("", 60.0, false);
  noPath["path"] = nullptr;

  struct Case {
    const char* name;
    Json history;
    std::optional<double> tops;
    std::string caption;
  };
  // Histories run from oldest to newest, so the last usable entry counts as the newest.
  const std::vector<Case> cases = {
      {"empty history", Json::array(), std::nullopt, ""},
      {"a newer quick run is passed over for the full run",
       Json::array({fullEntry, quickNewEntry, gone, noPath}), 4.0,
       "prev run  \u00b7  Zentrik 12.2 TOPS  \u00b7  Mar 07"},
      {"only quick runs: the newest with a record file",
       Json::array({quickOldEntry, quickNewEntry, gone}), 9.0,
       "prev quick run  \u00b7  Zentrik 30.0 TOPS  \u00b7  Apr 01"},
      {"a run without a usable date or score", Json::array({[&] {
         Json e = quickOldEntry;
         // A score given as text is not parsed. Score and date both drop out of the caption, while
         // the bar still comes from the record.
         e["score"] = "12";
         return e;
       }()}),
       2.0, "prev quick run"},
      {"no entry names an existing record", Json::array({gone, noPath}), std::nullopt, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Ghost ghost = ghostFromHistory(c.history);
    EXPECT_EQ(cpuTops(ghost), c.tops);
    EXPECT_EQ(ghost.isEmpty(), !c.tops.has_value());
    if (c.tops) {
      EXPECT_EQ(ghost.caption(), c.caption);
    }
  }
}

TEST(GhostFromHistory, KeepsTheBestFinitePositiveTopsPerBar) {
  TempDir data;
  const std::string path = data.file("record.json");
  // Two GPUs share the bar peak:nv: this 80 beats the 60 of the other one.
  Json peak = entryMap("peak_int8", "onnxruntime:cuda-gpu-1", "gpu", 80.0);
  // No target has this id, yet the bar is kept, because the entry's own role names the unit.
  Json noTarget = entryMap("w", "vanished:npu", "npu", 3.0);
  // An unknown role with no target gives no unit, so even 99 makes no bar.
  Json unknownRole = entryMap("w", "vanished:tpu", "tpu", 99.0);
  Json noStats = entryMap("w", "onnxruntime:cpu", "cpu", 1.0);
  noStats["stats"] = "failed";
  Json textTops = entryMap("w", "onnxruntime:cpu", "cpu", 1.0);
  // 50 would beat the best cpu value of 5 if text were taken as a number.
  textTops["stats"]["tops"] = "50";
  const Json record = {
      {"targets",
       Json::array({Json{{"id", "onnxruntime:cpu"}, {"role", "cpu"}},
                    Json{{"id", "onnxruntime:cuda-gpu-0"},
                         {"role", "gpu"},
                         {"device", {{"kind", "dgpu"}, {"model", "RTX"}, {"id", "nv#0"}}}},
                    Json{{"id", "onnxruntime:cuda-gpu-1"},
                         {"role", "gpu"},
                         {"device", {{"kind", "dgpu"}, {"model", "RTX"}, {"id", "nv#1"}}}}})},
      {"entries",
       Json::array({entryMap("w", "onnxruntime:cpu", "cpu", 2.0),
                    entryMap("w", "onnxruntime:cpu", "cpu", 5.0),
                    entryMap("w", "onnxruntime:cpu", "cpu", 3.0),
                    entryMap("peak_int8", "onnxruntime:cuda-gpu-0", "gpu", 60.0), peak, noTarget,
                    unknownRole, noStats, textTops, entryMap("w", "onnxruntime:cpu", "cpu", 0.0),
                    entryMap("w", "onnxruntime:cpu", "cpu", -4.0), "not a map"})}};
  writeJsonFile(path, record);
  const Ghost ghost = ghostFromHistory(Json::array({historyEntry(path, 1.0)}));
  std::vector<std::string> bars;
  for (const auto& [bar, tops] : ghost.tops)
    bars.push_back(bar.row + ":" + bar.unit + "=" + std::to_string(tops));
  // The order is compared too; here it follows each bar's first appearance among the entries.
  EXPECT_EQ(bars,
            (std::vector<std::string>{"w:cpu=5.000000", "peak:nv=80.000000", "w:npu=3.000000"}));
}

TEST(GhostFromHistory, AnUnreadableNewestRecordGivesNoGhostRatherThanAnOlderOne) {
  TempDir data;
  const std::string older = data.file("older.json");
  const std::string newest = data.file("newest.json");
  writeJsonFile(older, cpuRecord(4.0));
  // The file exists, and that is enough for its run to be chosen. Only a missing file makes the
  // search move on to an older run; a broken one ends it with no bars.
  testing::writeBytes(newest, "{ not json");
  const Ghost ghost =
      ghostFromHistory(Json::array({historyEntry(older, 10.0), historyEntry(newest, 11.0)}));
  EXPECT_TRUE(ghost.isEmpty());
}

TEST(GhostFromHistory, ARecordIsReadAgainOnlyWhenItChangedOrLeftTheCache) {
  TempDir data;
  std::vector<std::string> paths;
  for (int i = 0; i < 5; ++i) {
    paths.push_back(data.file("r" + std::to_string(i) + ".json"));
    // Each record has its own value, 1.0 to 5.0, so a result shows which file it came from.
    writeJsonFile(paths.back(), cpuRecord(1.0 + i));
  }
  // A history of one entry forces the choice of that path. The cache outlives the call, which is
  // what lets the steps below build on each other; their order matters.
  auto ghostOf = [](const std::string& path) {
    return cpuTops(ghostFromHistory(Json::array({historyEntry(path, 1.0)})));
  };
  EXPECT_EQ(ghostOf(paths[0]), 1.0);

  // Unchanged as far as its time tells: the cached record.
  rewriteKeepingTime(paths[0], 7.0);
  EXPECT_EQ(ghostOf(paths[0]), 1.0);

  // A new modification time: read again.
  writeJsonFile(paths[0], cpuRecord(8.0));
  // Moved on by five seconds, so the time surely differs even if the file system's clock is too
  // coarse to separate two quick writes.
  fs::last_write_time(paths[0], fs::last_write_time(paths[0]) + std::chrono::seconds(5));
  EXPECT_EQ(ghostOf(paths[0]), 8.0);

  // Four more records: the fifth distinct path evicts the oldest, which is then read afresh.
  for (int i = 1; i < 5; ++i) EXPECT_EQ(ghostOf(paths[i]), 1.0 + i);
  rewriteKeepingTime(paths[0], 9.0);
  // Both files now hold 9.0 under their old times, so a cached record still shows its old value
  // and only a fresh read shows 9.0.
  rewriteKeepingTime(paths[4], 9.0);
  EXPECT_EQ(ghostOf(paths[4]), 5.0) << "the newest record stays cached";
  EXPECT_EQ(ghostOf(paths[0]), 9.0) << "the evicted record is read again";
}

}  // namespace
}  // namespace zentrik
