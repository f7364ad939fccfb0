/*
 * Checks how a result record becomes the body of an upload, and which runs are kept out of the
 * queue. buildSubmission copies the listed members in a fixed order, shortens paths and names in
 * free text, turns the creation time into UTC and adds a digest over all the rest. The tests
 * compare its output with literal JSON, with lists of allowed members and with a digest computed
 * by Python. The queue test works on a temporary data folder whose consent and settings change
 * between the calls, so the order of its steps matters.
 */
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/errors.h"
#include "install_consent.h"
#include "json/pyjson.h"
#include "json/settings.h"
#include "submit.h"
#include "suite/hashing.h"
#include "statistics_keys.h"
#include "test_support.h"

namespace zentrik {
namespace {

using testing::keysOf;
using testing::TempDir;

// This ID differs from the record's own "machine_id", so a test can tell which of the two reached
// the body.
Json identity() {
  return Json{{"machine_id", std::string(32, 'b')}, {"scheme", "random/v1"}};
}

// A record as the result record module writes it, with a few keys beyond the whitelists.
Json fullRecord() {
  // Nearly each part mixes listed members with extra ones and with items of the wrong type, such
  // as text among the GPUs or a number among the providers. The expected values of the whitelist
  // test follow from this text, so change them together.
  return Json::parse(R"({
    "schema": "zentrik.result/4", "id": "7a1c0de2-1111-4222-8333-444455556666",
    "app_version": "3.3.0", "score_version": "3.3", "machine_id": "not copied",
    "suite": {"id": "zentrik-standard", "version": "3.3.0"},
    "created": "2026-03-01T00:30:00+0100", "duration_s": 12.5, "stopped": false,
    "system": {"os": "linux", "cpu": "CPU \u00e9", "hostname": "secret-box", "gpu": [{"name": "G", "vendor": "V",
               "driver_version": "1", "pci": "x"}, "odd"], "npu": "none here", "ram_gb": 16},
    "runtimes": {"onnxruntime": {"onnxruntime": "1.30.0", "cublaslt": 13, "macos": true, "ios": null,
                 "providers": ["CPUExecutionProvider", 3], "ep_devices": ["d", {"name": "n", "type": "t", "x": 1}, 2],
                 "plugin_eps": [{"name": "p", "registered": true, "path": "/x"}], "android_runtime": {"build": "b", "x": 1},
                 "extra": "dropped"}, "odd": "not a map"},
    "config": {"quick": false, "min_seconds": 2, "roles": ["cpu"], "mode": "standard", "workloads": ["w"]},
    "targets": [{"id": "onnxruntime:cpu", "backend": "onnxruntime", "role": "cpu", "name": "CPU", "vendor": "v",
                 "device": {"kind": "cpu"}}],
    "entries": [{"workload": "w", "target": "onnxruntime:cpu", "error": null, "notes": "x",
                 "stats": {"ips": 10.5, "lat_hist": [1, 2], "eval": {"n": 3}, "placement": {"source": "ort-profile",
                           "accel_pct": null, "segments": []}}},
                {"workload": "v", "stats": {"ips": 1, "placement": "text"}},
                {"workload": "u", "stats": null}],
    "scores": {"overall": 3.5}, "box": {"g1": {"cards": [{"target": "t", "extra": 1}], "attempts": [[{"tops": 1, "x": 2}, 5], "skip"]},
                                        "bad": 3},
    "verification": {"verified": true, "manifest": "m", "mismatched": []},
    "comparable": 1, "not_comparable_because": null})");
}

TEST(BuildSubmission, WhitelistedPartsInTheirOrder) {
  const Json body = buildSubmission(fullRecord(), identity());
  // The order is part of the check. The digest stands last because it is computed over the members
  // before it.
  EXPECT_EQ(keysOf(body),
            (std::vector<std::string>{
                "schema",        "record_id",     "machine_id",    "machine_id_scheme",
                "app_version",   "score_version", "result_schema", "suite",
                "created_utc",   "duration_s",    "system",        "runtimes",
                "config",        "targets",       "entries",       "scores",
                "box",           "verification",  "comparable",    "not_comparable_because",
                "payload_sha256"}));
  EXPECT_EQ(body["schema"], "zentrik.submission/1");
  EXPECT_EQ(body["machine_id"], std::string(32, 'b'));
  // 00:30 at an offset of +0100 is 23:30 UTC on the day before, which is 28 February, as 2026 is
  // no leap year.
  EXPECT_EQ(body["created_utc"], "2026-02-28T23:30:00Z");
  // The GPU entry "odd" is not a map and becomes an empty one, so the other items keep their
  // positions. An "npu" given as text passes as it is.
  EXPECT_EQ(body["system"], Json::parse(R"({"os": "linux", "cpu": "CPU \u00e9", "ram_gb": 16,
      "gpu": [{"name": "G", "vendor": "V", "driver_version": "1"}, {}], "npu": "none here"})"));
  EXPECT_EQ(keysOf(body["system"]),
            (std::vector<std::string>{"os", "cpu", "ram_gb", "gpu", "npu"}));
  // Versions stay when they are text or numbers, so "macos": true and "ios": null drop out.
  // Providers keep text alone, and devices keep text and trimmed maps. A runtime that is not a
  // map, like "odd", is left out whole.
  EXPECT_EQ(body["runtimes"],
            Json::parse(R"({"onnxruntime": {"onnxruntime": "1.30.0", "cublaslt": 13,
      "providers": ["CPUExecutionProvider"], "ep_devices": ["d", {"name": "n", "type": "t"}],
      "plugin_eps": [{"name": "p", "registered": true}], "android_runtime": {"build": "b"}}})"));
  EXPECT_EQ(body["config"], Json::parse(R"({"quick": false, "min_seconds": 2, "roles": ["cpu"]})"));
  EXPECT_EQ(body["targets"],
            Json::parse(R"([{"id": "onnxruntime:cpu", "backend": "onnxruntime", "role": "cpu",
      "name": "CPU", "vendor": "v"}])"));
  // "eval" passes whole, while "placement" is trimmed by a list of its own when it is a map and
  // kept as it is when it is text. Stats that are null stay null.
  EXPECT_EQ(body["entries"], Json::parse(R"([
      {"workload": "w", "target": "onnxruntime:cpu", "error": null,
       "stats": {"ips": 10.5, "eval": {"n": 3}, "placement": {"source": "ort-profile", "accel_pct": null}}},
      {"workload": "v", "stats": {"ips": 1, "placement": "text"}},
      {"workload": "u", "stats": null}])"));
  // Within an attempt the item 5 becomes null, so the positions of the items hold. The attempt
  // "skip" and the group "bad" are not of the expected type and vanish.
  EXPECT_EQ(
      body["box"],
      Json::parse(R"({"g1": {"cards": [{"target": "t"}], "attempts": [[{"tops": 1}, null]]}})"));
  EXPECT_EQ(body["verification"], Json::parse(R"({"verified": true, "manifest": "m"})"));
  // The record's 1 becomes a real true, and its null reason an empty list, so a reader meets one
  // type for each.
  EXPECT_EQ(body["comparable"], true);
  EXPECT_EQ(body["not_comparable_because"], Json::array());
  Json withoutDigest = body;
  withoutDigest.erase("payload_sha256");
  EXPECT_EQ(body["payload_sha256"], payloadDigest(withoutDigest));
}

// The service's lists of what a submission may carry, member by member: each map of the record
// filled with every listed member (in reverse order) and one real member that is not listed.
// The body keeps the listed ones with their values, in list order, and drops the other.
TEST(BuildSubmission, EachWhitelistKeepsItsMembersInListOrderAndNothingElse) {
  // One row for each map that has its own list of members.
  struct List {
    const char* name;
    const char* at;  // where the map sits, in the record and in the body (a JSON pointer)
    std::vector<std::string> keys;
    const char* unlisted;
    // An entry gets "stats" although the record here has none, so the row for entries expects it
    // after the listed members.
    std::vector<std::string> added;  // members the body puts after the listed ones
  };
  // The lists are written out here and not taken from the code under test, so a member dropped or
  // moved there fails here. A newly allowed member is covered once it is added to its row.
  const std::vector<List> lists = {
      {"system",
       "/system",
       {"os",
        "os_version",
        "os_build",
        "arch",
        "python",
        "cpu",
        "device_model",
        "cpu_cores",
        "cpu_perf_cores",
        "cpu_eff_cores",
        "ram_gb",
        "gpu",
        "npu",
        "on_ac_power",
        "power_mode",
        "low_power_mode",
        "thermal_state",
        "form_factor",
        "soc",
        "gpu_name"},
       "hostname",
       {}},
      {"NPU item", "/system/npu/0", {"name", "vendor", "driver_version"}, "pci_id", {}},
      {"GPU item", "/system/gpu/0", {"name", "vendor", "driver_version"}, "pci_id", {}},
      {"entry",
       "/entries/0",
       {"workload", "kind", "target", "backend", "role", "precision", "variant_id", "division",
        "act", "weights", "sha256", "validated", "skipped", "error", "single_attempt",
        "crashed_attempts"},
       "provisional",
       {"stats"}},
      {"stats",
       "/entries/0/stats",
       {"ips",         "tops",         "tokens_per_s",     "gbps",
        "gflops",      "iterations",   "median_ms",        "avg_ms",
        "p95_ms",      "p99_ms",       "best_ms",          "burst_ms",
        "drift",       "sustain_pct",  "load_s",           "reload_s",
        "timer",       "py_ips",       "probe_ips",        "cold_ms",
        "weight_mb",   "attempts",     "counted",          "repeat_spread",
        "repeat_cv",   "gate_pass",    "gate_pass_strict", "gate_margin",
        "eval",        "timed_check",  "fidelity_db",      "fidelity_cos",
        "placement",   "batch_x",      "batch_ips",        "parallel_x",
        "parallel4_x", "par_ips",      "wake_ms",          "wake_x",
        "wake2_x",     "contention_x", "contended_ips",    "cache_x",
        "auto_x",      "auto_ips",     "hetero_x",         "dispatch_ms",
        "intensity"},
       "lat_hist",
       {}},
      {"placement",
       "/entries/0/stats/placement",
       {"source", "accel_pct", "op_counts", "precision", "fallback_top", "sync_count", "algo_id",
        "path"},
       "segments",
       {}},
      {"config",
       "/config",
       {"quick", "min_seconds", "min_iters", "probes", "roles", "extras", "repeats",
        "repeat_seconds", "peak", "isolation", "large_peak"},
       "mode",
       {}},
      {"target", "/targets/0", {"id", "backend", "role", "name", "vendor"}, "device", {}},
      {"verification",
       "/verification",
       {"verified", "manifest", "manifest_sha256", "files_checked"},
       "mismatched",
       {}},
      {"box card",
       "/box/gpu/cards/0",
       {"target", "unit", "model", "workload", "variant_id", "precision", "solo_tops"},
       "pool",
       {}},
      {"box attempt item",
       "/box/gpu/attempts/0/0",
       {"tops", "ips", "iters_in_window", "window_s", "start_lag_ms", "gate_pass"},
       "worker",
       {}},
      {"runtime versions",
       "/runtimes/onnxruntime",
       {"onnxruntime", "coremltools", "macos", "ios", "mlx", "mlx_swift", "mlx_reported", "litert",
        "cublaslt", "cuda_driver"},
       "build_flags",
       {}},
      {"provider device",
       "/runtimes/onnxruntime/ep_devices/0",
       {"name", "vendor", "type"},
       "device_id",
       {}},
      {"plug-in provider",
       "/runtimes/onnxruntime/plugin_eps",
       {"name", "registered", "error"},
       "path",
       {}},
      {"Android runtime",
       "/runtimes/onnxruntime/android_runtime",
       {"build", "version", "soc_manufacturer", "nnapi_accelerators"},
       "api_level",
       {}},
  };
  for (const List& list : lists) {
    SCOPED_TRACE(list.name);
    Json map = Json::object();
    // A value that no listed member gets, as those count up from 1.
    map[list.unlisted] = -1;
    // Fills from the last key to the first, so a copy in the record's own order would fail. The
    // value is the position plus one: for a target, "vendor" is 5 and "id" is 1. The test before
    // the decrement lets the unsigned index stop after 0.
    for (size_t i = list.keys.size(); i-- > 0;) map[list.keys[i]] = static_cast<int64_t>(i) + 1;
    Json record = {{"id", "r"}};
    const Json::json_pointer at(list.at);
    // Assigning through the pointer creates the missing parents, a list where the step is a number
    // and a map elsewhere: "/entries/0/stats" makes a list with one entry that holds the stats.
    // "plugin_eps" is a single map here, while the full record has a list of them.
    record[at] = map;
    const Json body = buildSubmission(record, identity());
    // Stops at a missing map, as at() below would throw and hide which part was lost.
    ASSERT_TRUE(body.contains(at)) << body.dump();
    const Json& kept = body.at(at);
    std::vector<std::string> expected = list.keys;
    expected.insert(expected.end(), list.added.begin(), list.added.end());
    EXPECT_EQ(keysOf(kept), expected);
    for (size_t i = 0; i < list.keys.size(); ++i)
      EXPECT_EQ(kept.value(list.keys[i], Json()), static_cast<int64_t>(i) + 1) << list.keys[i];
  }
}

TEST(BuildSubmission, MissingPartsBecomeEmptyOrNull) {
  Json record = {{"id", "r"}};
  Json body = buildSubmission(record, identity());
  // Absent maps become empty maps and absent lists empty lists, so the body keeps its shape.
  // Runtimes, scores and the creation time become null.
  EXPECT_EQ(body["system"], Json::object());
  EXPECT_EQ(body["config"], Json::object());
  EXPECT_EQ(body["verification"], Json::object());
  EXPECT_EQ(body["entries"], Json::array());
  EXPECT_EQ(body["targets"], Json::array());
  EXPECT_TRUE(body["runtimes"].is_null());
  EXPECT_TRUE(body["scores"].is_null());
  EXPECT_TRUE(body["created_utc"].is_null());
  // The box is the exception: without one in the record the member is absent, not null.
  EXPECT_FALSE(body.contains("box"));
  EXPECT_EQ(body["comparable"], false);
  record["box"] = "not a map";
  record["runtimes"] = 5;
  body = buildSubmission(record, identity());
  // A wrong type is told apart from a missing part: the box is now present but null, and the
  // runtimes are an empty map where they were null before.
  EXPECT_TRUE(body["box"].is_null());
  EXPECT_EQ(body["runtimes"], Json::object());
}

TEST(BuildSubmission, AMalformedRecordIsATypeError) {
  // Wrong types inside lists and box groups are errors, unlike a box or runtimes of the wrong
  // type, which the test above sees turned into null or an empty map. An entry that is not a map
  // is refused too, although such a GPU item is tolerated.
  for (const char* text :
       {R"({"entries": {}})", R"({"targets": "x"})", R"({"entries": [3]})",
        R"({"box": {"g": {"cards": 1}}})", R"({"box": {"g": {"attempts": {}}}})"})
    EXPECT_THROW(buildSubmission(Json::parse(text), identity()), TypeError) << text;
}

TEST(BuildSubmission, ScrubsTheHomeFolderPathsAndNamesInFreeText) {
  const char* oldHome = std::getenv("HOME");
  const char* oldUser = std::getenv("USER");
  // Copies the values before they are overwritten, since setenv may invalidate the pointers that
  // getenv gave.
  const std::string home = oldHome ? oldHome : "", user = oldUser ? oldUser : "";
  ::setenv("HOME", "/home/tester", 1);
  ::setenv("USER", "tester", 1);
  Json record = {{"id", "r"}, {"entries", Json::parse(R"([{"workload": "/home/tester/packs/w.onnx",
                     "error": "Tester's run failed reading /home/tester/data/x.log"}])")}};
  // Has to run while HOME and USER hold the test's values, since the scrubbing depends on them.
  // The old values are put back before the checks.
  const Json body = buildSubmission(record, identity());
  ::setenv("HOME", home.c_str(), 1);
  ::setenv("USER", user.c_str(), 1);
  // A path below the home folder shrinks to its file name, so the folder "packs" goes as well.
  EXPECT_EQ(body["entries"][0]["workload"], "w.onnx");
  // The name is found despite its capital letter, and the path inside the sentence is shortened as
  // a whole path is.
  EXPECT_EQ(body["entries"][0]["error"], "<redacted>'s run failed reading x.log");
}

TEST(BuildSubmission, TheDigestIsPythonsSortedCompactJsonHashed) {
  ZK_REQUIRE_PYTHON();
  Json body = buildSubmission(fullRecord(), identity());
  // Taken out before the comparison, because the digest doesn't cover itself.
  const std::string digest = body["payload_sha256"];
  body.erase("payload_sha256");
  // The body as Python reads it back from its own JSON, digested by Python.
  const std::string python = testing::runPython(
      "import sys, json, hashlib\n"
      "body = json.loads(sys.stdin.read())\n"
      "text = json.dumps(body, sort_keys=True, separators=(',', ':'))\n"
      "print(hashlib.sha256(text.encode('ascii')).hexdigest(), end='')\n",
      pyJsonDumps(body));
  // The record's CPU name has a letter outside ASCII, which Python writes as an escape. The
  // digests agree only if the C++ side escapes it the same way and prints the numbers alike.
  EXPECT_EQ(digest, python);

  // Key order does not count; any whitelisted value does.
  Json reordered = Json::object();
  // Inserts the members back to front, which the sorting by key has to undo.
  for (auto it = body.rbegin(); it != body.rend(); ++it) reordered[it.key()] = it.value();
  EXPECT_EQ(payloadDigest(reordered), digest);
  Json changed = fullRecord();
  // A change in the sixth decimal place must reach the digest, so numbers can't be rounded that
  // far before hashing.
  changed["entries"][0]["stats"]["ips"] = 10.500001;
  EXPECT_NE(buildSubmission(changed, identity())["payload_sha256"], digest);
}

TEST(UtcFromCreated, LocalTimeWithItsOffsetToUtc) {
  // The offset is subtracted: 00:30 at -0130 is 02:00 UTC. Values out of range carry over, so 32
  // January at 25:00 is 1 February plus 25 hours, or 2 February 01:00. The offset needs a sign and
  // two digits each for hours and minutes, with or without a colon. A "Z", a fraction of a second,
  // a space for the "T", a digit outside ASCII or a value that is not text gives no result.
  const std::vector<std::pair<Json, std::optional<std::string>>> cases = {
      {"2026-03-01T00:30:00+01:00", "2026-02-28T23:30:00Z"},
      {"2026-03-01T00:30:00-0130", "2026-03-01T02:00:00Z"},
      {"2026-03-01T00:30:00+0000", "2026-03-01T00:30:00Z"},
      {"2024-02-29T23:59:59-0100", "2024-03-01T00:59:59Z"},
      {"2026-13-01T00:00:00+0000", "2027-01-01T00:00:00Z"},  // month 13 rolls over
      {"2026-01-32T25:00:00+0000", "2026-02-02T01:00:00Z"},
      {"2026-03-01T00:30:00Z", std::nullopt},
      {"2026-03-01T00:30:00.5+01:00", std::nullopt},
      {"2026-03-01T00:30:00+1:00", std::nullopt},
      {"2026-03-01 00:30:00+01:00", std::nullopt},
      {"2026-03-01T00:30:00+01:0", std::nullopt},
      {"\u0662026-03-01T00:30:00+0100", std::nullopt},
      {Json(5), std::nullopt},
      {Json(nullptr), std::nullopt},
  };
  for (const auto& [created, expected] : cases)
    EXPECT_EQ(utcFromCreated(created), expected) << created.dump();
}

TEST(NotQueuedBecause, TheFirstReasonThatApplies) {
  TempDir data;
  // Each call passes the same data folder, so consent and settings changed between two calls show
  // in the next answer.
  auto reason = [&](const char* record) {
    return notQueuedBecause(Json::parse(record), data.path());
  };
  EXPECT_EQ(reason(R"({})"), "terms not accepted");
  // Several reasons hold at once here, as the terms are not accepted either. A stopped run comes
  // first, then diagnostics, then a quick run, and the terms last.
  EXPECT_EQ(reason(R"({"stopped": true, "config": {"mode": "diagnostics"}})"), "stopped run");
  EXPECT_EQ(reason(R"({"config": {"mode": "diagnostics", "quick": true}})"), "diagnostics run");
  // The number 1 counts as true for "quick", as it does for "stopped" below.
  EXPECT_EQ(reason(R"({"config": {"quick": 1}})"), "quick run");
  acceptTerms(data.path());
  // With the terms accepted nothing stands in the way, and a config that is not a map counts as
  // neither diagnostics nor quick.
  EXPECT_EQ(reason(R"({"config": "not a map"})"), std::nullopt);
  setSetting("share_results", false, data.path());
  EXPECT_EQ(reason(R"({})"), "sharing off");
  // The state of the run still comes before the sharing setting.
  EXPECT_EQ(reason(R"({"stopped": 1})"), "stopped run");
  setSetting("share_results", 1, data.path());
  EXPECT_EQ(reason(R"({})"), "sharing off");  // only exactly true shares
}

}  // namespace
}  // namespace zentrik
