/*
 * Checks how a record becomes one flat item of the history and how that item joins the history
 * file. summarize pulls values out of the nested scores, giving null or false for what is absent
 * and refusing wrong types. appendHistory reads the current list, drops items it cannot use, adds
 * the new one at the end and trims from the front, so its cases start from files written straight
 * to disk.
 */
#include "run/history.h"

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/atomic_write.h"
#include "base/errors.h"
#include "json/pyjson.h"
#include "statistics_keys.h"
#include "test_support.h"

namespace zentrik {
namespace {

using testing::keysOf;
using testing::TempDir;

const Json kScoredRecord = Json::parse(R"({
  "schema": "zentrik.result/4", "id": "0123abcd-0000-4000-8000-000000000000",
  "score_version": "3.3", "created": "2026-05-01T14:07:09+0200",
  "system": {"cpu": "AMD Ryzen 9"}, "config": {"quick": false, "mode": "benchmark"},
  "scores": {
    "zentrik": {"tops": 45.5, "role": "npu", "target": "ort:npu", "name": "NPU",
                "precision": "int8", "act": "int8", "workload": "gemm", "stable": true},
    "peak": {"cpu": {"tops": 1.5}, "npu": {"tops": 45.5}},
    "delivered": {"cpu": {"tops": 0.5}},
    "targets": {"ort:cpu": {"peak": {"tops": 1.5}}, "ort:npu": {"peak": {"tops": 45.5}},
                "ort:gpu": {"peak": null}}
  },
  "pack_verified": true, "comparable": true})");

TEST(Summarize, KeysInOrderFromTheHeadlineAndRoleScores) {
  const Json summary = summarize(kScoredRecord, "/data/results/x.json");
  // The plain role keys come from delivered and the _peak keys from peak: cpu is 0.5 while
  // cpu_peak is 1.5, and npu is null although npu_peak is 45.5. Each target shrinks to the tops of
  // its peak.
  EXPECT_EQ(summary, Json::parse(R"({"id":"0123abcd-0000-4000-8000-000000000000",
      "comparable":true,"pack_verified":true,"stable":true,"created":"2026-05-01T14:07:09+0200",
      "score_version":"3.3","chip":"AMD Ryzen 9","quick":false,"score":45.5,"score_role":"npu",
      "score_target":"ort:npu","score_precision":"int8","npu_peak":45.5,"gpu_peak":null,
      "cpu_peak":1.5,"npu":null,"gpu":null,"cpu":0.5,
      "targets":{"ort:cpu":1.5,"ort:npu":45.5,"ort:gpu":null},"path":"/data/results/x.json"})"));
  EXPECT_EQ(keysOf(summary), (std::vector<std::string>{
                                 "id",       "comparable",    "pack_verified", "stable",
                                 "created",  "score_version", "chip",          "quick",
                                 "score",    "score_role",    "score_target",  "score_precision",
                                 "npu_peak", "gpu_peak",      "cpu_peak",      "npu",
                                 "gpu",      "cpu",           "targets",       "path"}));

  // score_tier joins the summary when the headline has a tier. It lands between score_target and
  // score_precision, so the keys after it move by one. The size check guards the index 11 below.
  Json large = kScoredRecord;
  large["scores"]["zentrik"]["tier"] = "large";
  const std::vector<std::string> keys = keysOf(summarize(large, "p"));
  ASSERT_GT(keys.size(), 11u);
  EXPECT_EQ(keys[10], "score_target");
  EXPECT_EQ(keys[11], "score_tier");
  EXPECT_EQ(summarize(large, "p")["score_tier"], "large");
}

TEST(Summarize, MissingMembersReadAsNullAndWrongTypesFail) {
  struct Case {
    const char* what;
    Json record;
  };
  Json stopped = kScoredRecord;
  stopped["scores"] = nullptr;
  stopped.erase("comparable");
  stopped["config"].erase("quick");
  const Json summary = summarize(stopped, "p");
  for (const char* key : {"score", "score_role", "score_target", "score_precision", "stable",
                          "npu_peak", "gpu_peak", "cpu_peak", "npu", "gpu", "cpu"})
    EXPECT_TRUE(summary[key].is_null()) << key;
  EXPECT_EQ(summary["targets"], Json::object());
  // These two flags fall back to false, whereas stable and the scores above stay null when nothing
  // supplies them.
  EXPECT_EQ(summary["comparable"], false);
  EXPECT_EQ(summary["quick"], false);
  EXPECT_EQ(summarize(Json::object(), "p")["id"], nullptr);

  // Null or absent counts as missing, but a present value of the wrong type throws, at the top
  // level as well as deep in peak or targets.
  const std::vector<Case> bad = {
      {"scores a list", Json{{"scores", Json::array()}}},
      {"system a text", Json{{"system", "cpu"}}},
      {"config a number", Json{{"config", 1}}},
      {"headline a text", Json{{"scores", {{"zentrik", "x"}}}}},
      {"a role peak a number", Json{{"scores", {{"peak", {{"npu", 3}}}}}}},
      {"a target score a list", Json{{"scores", {{"targets", {{"t", Json::array()}}}}}}},
  };
  for (const Case& c : bad) EXPECT_THROW(summarize(c.record, "p"), TypeError) << c.what;
}

TEST(AppendHistory, KeepsTheNewest200AndDropsMalformedItems) {
  TempDir data;
  Json items = Json::array();
  for (int i = 0; i < 200; ++i) items.push_back(Json{{"id", std::to_string(i)}, {"npu", i}});
  // A score must be a number or null: the text in item 5 and the boolean in item 6 cost those
  // items their place, item 7 stays, and 200 items become 198.
  items[5]["gpu"] = "12";
  items[6]["gpu"] = true;
  items[7]["gpu"] = nullptr;
  atomicWrite(historyPath(data.path()), pyJsonDumps(items, {.indent = 1}));
  EXPECT_EQ(loadHistory(data.path()).size(), 198u);

  const Json written = appendHistory(Json{{"id", "new"}, {"_note", 1}, {"cpu", 0.5}}, data.path());
  ASSERT_EQ(written.size(), 199u);  // 198 kept items and the new one: nothing to trim yet
  EXPECT_EQ(written.back(), Json::parse(R"({"id":"new","cpu":0.5})"));
  EXPECT_EQ(loadHistory(data.path()), written);
  EXPECT_EQ(readFile(historyPath(data.path())), pyJsonDumps(written, {.indent = 1}));
  for (const Json& item : written) EXPECT_NE(item["id"], "5");

  // 199 items grow to 200 here without loss; the next append makes 201, so the oldest, id 0, is
  // cut and id 1 leads.
  appendHistory(Json{{"id", "newer"}}, data.path());
  const Json full = appendHistory(Json{{"id", "newest"}}, data.path());
  ASSERT_EQ(full.size(), 200u);
  EXPECT_EQ(full.front()["id"], "1");  // the former first item is gone
  EXPECT_EQ(full.back()["id"], "newest");
}

TEST(AppendHistory, AFileThatIsNotAListStartsOver) {
  TempDir data;
  testing::writeBytes(historyPath(data.path()), R"({"id": "not a list"})");
  EXPECT_EQ(loadHistory(data.path()), Json::array());
  EXPECT_EQ(appendHistory(Json{{"id", "a"}}, data.path()), Json::parse(R"([{"id":"a"}])"));
  // Text cut off in mid-value is treated like the map above: no error reaches the caller and the
  // list starts again with the new item.
  testing::writeBytes(historyPath(data.path()), "[{\"id\": ");
  EXPECT_EQ(appendHistory(Json{{"id", "b"}}, data.path()), Json::parse(R"([{"id":"b"}])"));
}

}  // namespace
}  // namespace zentrik
