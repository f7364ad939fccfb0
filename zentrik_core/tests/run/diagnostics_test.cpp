/*
 * Tests the way from stored results to the settings of a diagnostics run. Loading the history,
 * judging entries and reading accelerator residency are checked one by one, then the choice of the
 * fastest entries and the search for the last benchmark record. The final test joins these: it
 * saves a record, finds it again through the history and turns its winner into the variants of a
 * RunConfig. Tests that touch files each work in their own TempDir.
 */
#include "run/diagnostics.h"

#include <filesystem>

#include <gtest/gtest.h>

#include "run/history.h"
#include "run/scoring.h"
#include "test_support.h"

namespace zentrik {
namespace {

using testing::TempDir;
using testing::writeBytes;

// An entry survives if it is a map whose gpu, npu and cpu are each a number, null or absent. A
// text, boolean, list or map in one of them drops the whole entry, while unrelated keys such as
// "other" are kept untouched.
TEST(LoadHistory, KeepsMapsWithNumericOrAbsentScores) {
  TempDir tmp;
  // Nothing has been written yet, so this covers the absent file, which reads as an empty list.
  EXPECT_EQ(loadHistory(tmp.path()), Json::array());
  struct Case {
    const char* file;
    const char* expected;
  } cases[] = {
      {R"({"a": 1})", "[]"},
      {"not json", "[]"},
      {R"([1, "x", [], {"id": "a"}, {"id": "b", "gpu": null, "npu": 1.5, "cpu": 3}])",
       R"([{"id": "a"}, {"id": "b", "gpu": null, "npu": 1.5, "cpu": 3}])"},
      {R"([{"id": "t", "gpu": "12"}, {"id": "u", "npu": true}, {"id": "v", "cpu": {}},
           {"id": "w", "gpu": [1]}, {"id": "x", "other": "kept", "npu": -2}])",
       R"([{"id": "x", "other": "kept", "npu": -2}])"},
  };
  for (const Case& c : cases) {
    writeBytes(historyPath(tmp.path()), c.file);
    EXPECT_EQ(loadHistory(tmp.path()), Json::parse(c.expected)) << c.file;
  }
  EXPECT_EQ(historyPath(tmp.path()), tmp.path() + "/history_v2.json");
}

// Parsing throws on malformed text, so a typo in a case shows up as an exception instead of a
// quiet false.
Json entry(const char* json) {
  return Json::parse(json);
}

// The cases fix how absent, null and false differ. Absent "validated" passes but null fails,
// whereas a null "gate_pass" passes and only false fails. Strict mode wants "gate_pass_strict" to
// be the boolean true, so 1 is refused, and it disregards a false "gate_pass". The npu and gpu
// roles also need a numeric accel_pct of at least 50: 50 passes and 49.9 doesn't.
TEST(Eligible, FollowsTheScoringRules) {
  struct Case {
    const char* entry;
    EligibleOptions options;
    bool expected;
  } cases[] = {
      {R"({"role": "cpu", "stats": {"ips": 10}})", {}, true},
      {R"({"role": "cpu", "stats": {"ips": 0}})", {}, false},
      {R"({"role": "cpu"})", {}, false},
      {R"({"role": "cpu", "stats": null})", {}, false},
      {R"({"role": "cpu", "skipped": "known crash", "stats": {"ips": 10}})", {}, false},
      {R"({"role": "cpu", "skipped": "", "stats": {"ips": 10}})", {}, true},
      {R"({"role": "cpu", "division": "optimized", "stats": {"ips": 10}})", {}, false},
      {R"({"role": "cpu", "division": "optimized", "stats": {"ips": 10}})",
       {.division = "any"},
       true},
      {R"({"role": "cpu", "division": "optimized", "stats": {"ips": 10}})",
       {.division = "optimized"},
       true},
      {R"({"role": "cpu", "division": null, "stats": {"ips": 10}})", {}, true},
      {R"({"role": "cpu", "validated": null, "stats": {"ips": 10}})", {}, false},
      {R"({"role": "cpu", "validated": false, "stats": {"ips": 10}})", {}, false},
      {R"({"role": "cpu", "stats": {"ips": 10, "gate_pass": null}})", {}, true},
      {R"({"role": "cpu", "stats": {"ips": 10, "gate_pass": false}})", {}, false},
      {R"({"role": "cpu", "stats": {"ips": 10, "gate_pass": true}})", {.strict = true}, false},
      {R"({"role": "cpu", "stats": {"ips": 10, "gate_pass_strict": 1}})", {.strict = true}, false},
      {R"({"role": "cpu", "stats": {"ips": 10, "gate_pass_strict": true, "gate_pass": false}})",
       {.strict = true},
       true},
      {R"({"role": "npu", "stats": {"ips": 10}})", {}, false},
      {R"({"role": "npu", "stats": {"ips": 10, "placement": {"accel_pct": null}}})", {}, false},
      {R"({"role": "npu", "stats": {"ips": 10, "placement": {"accel_pct": 50}}})", {}, true},
      {R"({"role": "gpu", "stats": {"ips": 10, "placement": {"accel_pct": 49.9}}})", {}, false},
      {R"({"role": "gpu", "stats": {"ips": 10, "placement": {"accel_pct": true}}})", {}, false},
      {R"({"role": "gpu", "stats": {"ips": 10, "placement": {"accel_pct": "99"}}})", {}, false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(eligible(entry(c.entry), c.options), c.expected)
        << c.entry << " division " << c.options.division << " strict " << c.options.strict;
}

// Booleans read as 1.0 and 0.0, but a text is no number even when it holds digits. A missing or
// null step on the way to accel_pct gives nullopt, which is distinct from a residency of zero.
TEST(Residency, ReadsNumbersAndTruthValues) {
  EXPECT_EQ(residency(entry(R"({"stats": {"placement": {"accel_pct": 97}}})")), 97.0);
  EXPECT_EQ(residency(entry(R"({"stats": {"placement": {"accel_pct": true}}})")), 1.0);
  EXPECT_EQ(residency(entry(R"({"stats": {"placement": {"accel_pct": false}}})")), 0.0);
  EXPECT_EQ(residency(entry(R"({"stats": {"placement": {"accel_pct": "97"}}})")), std::nullopt);
  EXPECT_EQ(residency(entry(R"({"stats": {"placement": null}})")), std::nullopt);
  EXPECT_EQ(residency(entry(R"({})")), std::nullopt);
}

// For ort:cpu, g wins with 160 over b with 150; it counts through its strict gate despite its
// division and failed plain gate, while f with 999 is out. For ort:npu, c and d tie at 150 and the
// earlier one stays; e has no placement. Entries h and i would win their own workloads if peak
// entries counted.
TEST(FastestPassing, PicksTheFastestEligibleNetworkEntryPerTargetAndWorkload) {
  const Json record = Json::parse(R"({"entries": [
      {"target": "ort:cpu", "workload": "net", "variant_id": "a", "role": "cpu", "stats": {"ips": 120}},
      {"target": "ort:cpu", "workload": "net", "variant_id": "b", "role": "cpu", "stats": {"ips": 150}},
      {"target": "ort:npu", "workload": "net", "variant_id": "c", "role": "npu", "stats": {"ips": 150, "placement": {"accel_pct": 100}}},
      {"target": "ort:npu", "workload": "net", "variant_id": "d", "role": "npu", "stats": {"ips": 150, "placement": {"accel_pct": 100}}},
      {"target": "ort:npu", "workload": "net", "variant_id": "e", "role": "npu", "stats": {"ips": 900}},
      {"target": "ort:cpu", "workload": "net", "variant_id": "f", "role": "cpu", "stats": {"ips": 999, "gate_pass": false}},
      {"target": "ort:cpu", "workload": "net", "variant_id": "g", "role": "cpu", "division": "optimized",
       "stats": {"ips": 160, "gate_pass": false, "gate_pass_strict": true}},
      {"target": "ort:cpu", "workload": "mm", "variant_id": "h", "kind": "peak", "role": "cpu", "stats": {"ips": 5}},
      {"target": "ort:cpu", "workload": "peak_x", "variant_id": "i", "kind": "network", "role": "cpu", "stats": {"ips": 5}},
      "not a map",
      {"target": "ort:gpu", "workload": "net", "variant_id": "j", "role": "cpu", "stats": {"ips": 0}}]})");
  EXPECT_EQ(fastestPassing(record), (std::vector<std::string>{"ort:cpu@g", "ort:npu@c"}));
  // No record and a record with null entries both give an empty list, not an error.
  EXPECT_TRUE(fastestPassing(std::nullopt).empty());
  EXPECT_TRUE(fastestPassing(Json::parse(R"({"entries": null})")).empty());
}

// Writes a record file and its history summary.
void saveRun(const std::string& data, const std::string& name, const Json& record, Json& history) {
  // Succeeds when the folder already exists, so a test can save several runs in a row.
  std::filesystem::create_directories(data + "/results");
  const std::string path = data + "/results/" + name + ".json";
  writeBytes(path, record.dump());
  // The caller's history grows with each call and is rewritten whole, so the last element is the
  // newest run.
  history.push_back({{"id", name}, {"path", path}});
  writeBytes(historyPath(data), history.dump());
}

// At the final check the walk goes back from the newest: "nopath" has a number as its path, the
// file of "gone" is deleted, "list" no longer parses and "diag" is a diagnostics run. That leaves
// "bench", which is newer than "old".
TEST(LastBenchmarkRecord, WalksFromTheNewestAndSkipsDiagnosticsAndLostFiles) {
  TempDir tmp;
  EXPECT_FALSE(lastBenchmarkRecord(tmp.path()));
  Json history = Json::array();
  saveRun(tmp.path(), "old", Json::parse(R"({"id": "old"})"), history);
  EXPECT_EQ(lastBenchmarkRecord(tmp.path())->at("id"), "old");  // no config counts as a benchmark
  saveRun(tmp.path(), "bench", Json::parse(R"({"id": "bench", "config": {"mode": "benchmark"}})"),
          history);
  saveRun(tmp.path(), "diag", Json::parse(R"({"id": "diag", "config": {"mode": "diagnostics"}})"),
          history);
  saveRun(tmp.path(), "list", Json::parse(R"([1])"), history);
  saveRun(tmp.path(), "gone", Json::parse(R"({"id": "gone"})"), history);
  history.push_back({{"id", "nopath"}, {"path", 3}});
  writeBytes(historyPath(tmp.path()), history.dump());
  // Only the record file goes; its history line stays, which is the state the search must step
  // over.
  std::filesystem::remove(tmp.path() + "/results/gone.json");
  writeBytes(tmp.path() + "/results/list.json", "{broken");
  EXPECT_EQ(lastBenchmarkRecord(tmp.path())->at("id"), "bench");
}

TEST(DiagnosticsConfig, RepeatsTheFastestVariantsWithFixedSettings) {
  TempDir tmp;
  const RunConfig none = diagnosticsConfig(lastBenchmarkRecord(tmp.path()), std::nullopt);
  // The dumped text is compared, so key order and number form count: 2.0 and 2 would differ. A
  // field added to the JSON of RunConfig has to be added here too. Without a record, variants is
  // null rather than an empty list.
  EXPECT_EQ(none.toJson().dump(),
            R"({"backends":null,"workloads":null,"roles":["cpu","gpu","npu"],"targets":null,)"
            R"("measure":{"min_seconds":2.0,"min_iters":30,"max_iters":20000,"warmup_iters":10,)"
            R"("probes":"standard","eval":true,"rotate_k":8},"quick":true,"isolation":"process",)"
            R"("extras":false,"repeats":5,"repeat_seconds":2.0,"network_seconds":1.0,"peak":false,)"
            R"("include_known_crashes":false,"variants":null,"mode":"diagnostics","ladder":"all",)"
            R"("large_peak":false})");
  EXPECT_TRUE(none.diagnostics());

  Json history = Json::array();
  saveRun(tmp.path(), "bench", Json::parse(R"({"entries": [
      {"target": "ort:cpu", "workload": "net", "variant_id": "v", "role": "cpu", "stats": {"ips": 3}}]})"),
          history);
  const RunConfig c =
      diagnosticsConfig(lastBenchmarkRecord(tmp.path()), std::vector<std::string>{"cublaslt"});
  // The variant comes from the saved record in the same target@variant form that fastestPassing
  // gives, while the backends are the caller's list unchanged.
  EXPECT_EQ(c.variants, (std::vector<std::string>{"ort:cpu@v"}));
  EXPECT_EQ(c.backends, (std::vector<std::string>{"cublaslt"}));
}

}  // namespace
}  // namespace zentrik
