/*
 * Checks the life of a result record: built from a run, written as a JSON file under results,
 * summarised into the history and read back. builtRecord supplies a small valid record and
 * awkwardRecord adds values that are hard to write; the save tests alter these and look at what
 * lands in a temporary data folder. Saving checks the id first, then writes the record, then
 * updates the history if asked, so a failure at one step leaves the later ones undone.
 */
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/atomic_write.h"
#include "base/errors.h"
#include "run/history.h"
#include "run/results.h"
#include "run/versions.h"
#include "statistics_keys.h"
#include "test_support.h"

namespace zentrik {
namespace {

namespace fs = std::filesystem;
using testing::keysOf;
using testing::TempDir;

// In the record this target's id is backend and key joined by a colon, onnxruntime:cpu. precisions
// is set here but does not appear there.
Target cpuTarget() {
  Target t;
  t.backend = "onnxruntime";
  t.key = "cpu";
  t.role = "cpu";
  t.name = "CPU";
  t.vendor = "ort";
  t.precisions = {"fp32"};
  t.device = {"cpu", "Ryzen 9", ""};
  return t;
}

Json builtRecord() {
  Suite suite;
  suite.name = "zentrik";
  suite.version = "3.3.0";
  const WallTime started = wallNow();
  // 12,345,678 microseconds are 12.345678 seconds, which the record rounds to a duration_s of
  // 12.35.
  const WallTime finished = started + std::chrono::microseconds(12'345'678);
  // buildRecord takes the finish time before the start time. Both have the same type, so the
  // compiler would not notice a swap.
  return buildRecord(Json{{"quick", true}, {"mode", "benchmark"}},
                     Json::array({Json{{"target", "onnxruntime:cpu"}}}), finished, started, "m-1",
                     Json{{"onnxruntime", {{"ort", "1.30.0"}}}}, Json::object(), false, suite,
                     Json{{"cpu", "AMD Ryzen 9"}}, {cpuTarget()});
}

TEST(BuildRecord, FifteenKeysInOrderWithANewIdEachTime) {
  const Json record = builtRecord();
  EXPECT_EQ(keysOf(record),
            (std::vector<std::string>{"schema", "id", "app_version", "score_version", "machine_id",
                                      "suite", "created", "duration_s", "stopped", "system",
                                      "runtimes", "config", "targets", "entries", "scores"}));
  EXPECT_EQ(record["schema"], "zentrik.result/4");
  EXPECT_EQ(record["schema"], kResultSchema);
  EXPECT_EQ(record["app_version"], "3.3.0");
  EXPECT_EQ(record["score_version"], "3.3");
  EXPECT_TRUE(isUuidText(record["id"].get<std::string>()));
  EXPECT_NE(record["id"], builtRecord()["id"]);
  EXPECT_EQ(record["suite"], Json::parse(R"({"id":"zentrik","version":"3.3.0"})"));
  EXPECT_EQ(record["duration_s"], 12.35);
  // A time such as 2026-05-01T14:07:09+0200 has 24 characters: 10 for the date, the T, 8 for the
  // time and 5 for the offset.
  EXPECT_EQ(record["created"].get<std::string>().size(), 24u);
  EXPECT_EQ(record["targets"], Json::parse(R"([{"id":"onnxruntime:cpu","backend":"onnxruntime",
      "role":"cpu","name":"CPU","vendor":"ort","device":{"kind":"cpu","model":"Ryzen 9","id":""}}])"));
  EXPECT_EQ(keysOf(record["targets"][0]),
            (std::vector<std::string>{"id", "backend", "role", "name", "vendor", "device"}));
  EXPECT_EQ(record["machine_id"], "m-1");
  EXPECT_EQ(record["stopped"], false);
}

TEST(BuildRecord, ACpuTargetKeepsTheThreadsItsBackendDescribes) {
  // threads is a map here and is copied to the end of the target's entry, while ep beside it is
  // left out. odd holds a text under threads, so its entry keeps the six usual keys.
  Target confined = cpuTarget();
  confined.options =
      Json::parse(R"({"ep":"CPUExecutionProvider","threads":{"cpus":"8-9","intra_op_threads":2}})");
  Target odd = cpuTarget();
  odd.key = "odd";
  odd.options = Json{{"threads", "8-9"}};
  const Json record = buildRecord(Json::object(), Json::array(), wallNow(), wallNow(), "m", {},
                                  Json::object(), false, Suite{}, Json::object(), {confined, odd});
  EXPECT_EQ(
      keysOf(record["targets"][0]),
      (std::vector<std::string>{"id", "backend", "role", "name", "vendor", "device", "threads"}));
  EXPECT_EQ(record["targets"][0]["threads"], Json::parse(R"({"cpus":"8-9","intra_op_threads":2})"));
  // Only a map is a description of threads; the rest of the options never lands in the record.
  EXPECT_EQ(keysOf(record["targets"][1]),
            (std::vector<std::string>{"id", "backend", "role", "name", "vendor", "device"}));
}

TEST(UuidText, OnlyTheLowerCaseGroupedForm) {
  EXPECT_TRUE(isUuidText(uuid4()));
  // Several of these have the full 36 characters, so a check of length alone would let them
  // through: one has a digit where the first hyphen belongs, one is a path, and one ends in g,
  // which is no hex digit.
  for (const char* bad :
       {"", "0123abcd", "0123ABCD-0000-4000-8000-000000000000",
        "0123abcd-0000-4000-8000-00000000000", "0123abcd00000-4000-8000-000000000000",
        "../../../../../../../../etc/passwd12", "0123abcd-0000-4000-8000-00000000000g"})
    EXPECT_FALSE(isUuidText(bad)) << bad;
}

// A record with what the writer must get right: private keys, non-finite reals, reals Python
// writes in exponent form, negative zero, large integers, texts beyond ASCII and controls.
Json awkwardRecord() {
  Json record = builtRecord();
  record["entries"] =
      Json::array({Json{{"stats",
                         {{"ips", 1234.5678},
                          {"tiny", 1e-7},
                          {"big", 1e16},
                          {"neg_zero", -0.0},
                          {"whole", 2.0},
                          {"nan", std::numeric_limits<double>::quiet_NaN()},
                          {"inf", -std::numeric_limits<double>::infinity()},
                          {"count", std::numeric_limits<int64_t>::max()},
                          {"_raw_output", {1, 2, 3}}}},
                        {"label", "Box total \u00b7 2 GPUs \u00d7 \U0001F680 \"q\"\t\\"},
                        {"empty", Json::object()},
                        {"none", Json::array()}}});
  record["_private"] = "dropped";
  return record;
}

TEST(SaveRecord, FileIsPythonsIndentOneTextOfItself) {
  ZK_REQUIRE_PYTHON();
  TempDir data;
  const Json record = awkwardRecord();
  const std::string path = saveRecord(record, data.path(), false);
  const std::string text = readFile(path);
  EXPECT_EQ(text, toJson(record));
  EXPECT_NE(text.back(), '\n');
  EXPECT_EQ(text.find("_private"), std::string::npos);
  EXPECT_EQ(text.find("_raw_output"), std::string::npos);
  // Python parses the file and dumps it again with indent 1; equal text means that number forms,
  // escapes and spacing match its writer. The path goes in as a JSON string, which also reads as a
  // Python string literal.
  const std::string python = testing::runPython(
      "import json, sys\n"
      "text = open(" +
      Json(path).dump() +
      ", encoding='utf-8').read()\n"
      "sys.stdout.write(json.dumps(json.loads(text), indent=1))\n");
  EXPECT_EQ(text, python);

  const Json loaded = loadRecord(path);
  // NaN is unequal to itself, so this equality also shows that it does not survive clean.
  EXPECT_EQ(loaded, clean(record));
  EXPECT_EQ(keysOf(loaded), keysOf(clean(record)));
  // 2.0 must not come back as the integer 2, and -0.0 equals 0.0 in a comparison, so the type and
  // the sign bit are checked on their own.
  EXPECT_TRUE(loaded["entries"][0]["stats"]["whole"].is_number_float());
  EXPECT_TRUE(std::signbit(loaded["entries"][0]["stats"]["neg_zero"].get<double>()));
}

TEST(SaveRecord, NamesTheFileByTheSaveTimeAndTheIdAndKeepsTheHistoryAsAsked) {
  TempDir data;
  Json record = builtRecord();
  const std::string id = record["id"];
  const std::string diagnostics = saveRecord(record, data.path(), false);
  EXPECT_FALSE(fs::exists(historyPath(data.path())));
  const std::string name = fs::path(diagnostics).filename().string();
  // The length is asserted first because the substr calls below rely on it: substr(15) throws on a
  // name shorter than that. Characters 0 to 14 are the date and time, then come an underscore and
  // the first eight characters of the id.
  ASSERT_EQ(name.size(), std::string("20260501-140709_12345678.json").size()) << name;
  EXPECT_EQ(fs::path(diagnostics).parent_path(), fs::path(data.path()) / "results");
  EXPECT_EQ(name.substr(8, 1), "-");
  EXPECT_EQ(name.substr(15), "_" + id.substr(0, 8) + ".json");

  // Two saves in one second differ by the id alone.
  record["id"] = uuid4();
  const std::string kept = saveRecord(record, data.path(), true);
  EXPECT_NE(kept, diagnostics);
  EXPECT_TRUE(fs::exists(kept));
  const Json history = loadHistory(data.path());
  ASSERT_EQ(history.size(), 1u);
  EXPECT_EQ(history[0], summarize(record, kept));
  EXPECT_EQ(history[0]["path"], kept);
}

TEST(SaveRecord, RefusesAnIdThatIsNotAUuidAndWritesNothing) {
  TempDir data;
  // The first eight characters of an id go into the file name, so "../../ev" would end up in a
  // path. A number or null gives the same ArgumentError as bad text.
  for (const Json& id :
       {Json("../../evil-0000-4000-8000-000000000000"), Json("abcdefgh"),
        Json("ABCDEF01-2345-4678-89ab-cdef01234567"), Json(12345678), Json(nullptr)}) {
    Json record = builtRecord();
    record["id"] = id;
    EXPECT_THROW(saveRecord(record, data.path(), true), ArgumentError) << id.dump();
  }
  Json record = builtRecord();
  record.erase("id");
  EXPECT_THROW(saveRecord(record, data.path(), true), ArgumentError);
  EXPECT_TRUE(fs::is_empty(data.path()));
}

TEST(SaveRecord, AFolderInThePlaceOfTheHistoryIsKeptAsideAndTheRunJoinsANewHistory) {
  TempDir data;
  fs::create_directories(fs::path(historyPath(data.path())) / "in-the-way");
  const std::string path = saveRecord(builtRecord(), data.path(), true);
  EXPECT_TRUE(fs::is_regular_file(path));
  ASSERT_EQ(loadHistory(data.path()).size(), 1u);
  EXPECT_EQ(loadHistory(data.path())[0]["path"], path);
}

TEST(SaveRecord, AFolderThatCannotBeMadeReachesTheCaller) {
  TempDir data;
  testing::writeBytes(data.file("results"), "a file where the folder belongs");
  EXPECT_THROW(saveRecord(builtRecord(), data.path(), true), FileSystemError);
  EXPECT_FALSE(fs::exists(historyPath(data.path())));
}

TEST(LoadRecord, FailsOnUnreadableNonJsonAndNonObjectFiles) {
  TempDir data;
  EXPECT_THROW(loadRecord(data.file("missing.json")), FileSystemError);
  testing::writeBytes(data.file("bad.json"), "{\"id\": ");
  // Broken JSON and valid JSON that is not a map give the same error, while a file that cannot be
  // read gives another, so a caller can tell the two apart.
  EXPECT_THROW(loadRecord(data.file("bad.json")), FormatException);
  testing::writeBytes(data.file("list.json"), "[1, 2]");
  EXPECT_THROW(loadRecord(data.file("list.json")), FormatException);
}

}  // namespace
}  // namespace zentrik
