// Building the submission body from a kept record: whitelisted copies of the record's parts,
// scrubbed, with the digest of their canonical JSON.
#include <cstdio>
#include <initializer_list>

#include "base/errors.h"
#include "install_consent.h"
#include "json/pyjson.h"
#include "json/settings.h"
#include "run/local_only.h"
#include "run/scrub.h"
#include "submit.h"
#include "suite/hashing.h"

namespace zentrik {
namespace {

using Keys = std::initializer_list<const char*>;

// These lists decide what leaves the record: a member not named here is dropped without an error,
// so a new field reaches the submission only once it is added. "gpu" and "npu" are cut down
// further in pickSystem.
const Keys kSystemKeys = {"os",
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
                          "gpu_name"};
const Keys kDeviceItemKeys = {"name", "vendor", "driver_version"};
// "stats" is absent on purpose: pickEntry filters it with its own list, and naming it here would
// copy it whole.
const Keys kEntryKeys = {"workload", "kind",      "target",         "backend",
                         "role",     "precision", "variant_id",     "division",
                         "act",      "weights",   "sha256",         "validated",
                         "skipped",  "error",     "single_attempt", "crashed_attempts"};
// "placement" is copied whole by this list and then narrowed with kPlacementKeys when it is a map.
const Keys kStatsKeys = {"ips",         "tops",         "tokens_per_s",     "gbps",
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
                         "intensity"};
const Keys kPlacementKeys = {"source",       "accel_pct",  "op_counts", "precision",
                             "fallback_top", "sync_count", "algo_id",   "path"};
const Keys kConfigKeys = {"quick", "min_seconds", "min_iters", "probes",
                          "roles", "extras",      "repeats",   "repeat_seconds",
                          "peak",  "isolation",   "large_peak"};
const Keys kTargetKeys = {"id", "backend", "role", "name", "vendor"};
const Keys kVerificationKeys = {"verified", "manifest", "manifest_sha256", "files_checked"};
const Keys kBoxCardKeys = {"target",     "unit",      "model",    "workload",
                           "variant_id", "precision", "solo_tops"};
const Keys kBoxAttemptKeys = {"tops",     "ips",          "iters_in_window",
                              "window_s", "start_lag_ms", "gate_pass"};
// Only texts and numbers are taken under these names. The nested members, such as "providers" and
// "ep_devices", have their own handling in runtimesOf.
const Keys kRuntimeVersionKeys = {"onnxruntime", "coremltools", "macos",        "ios",
                                  "mlx",         "mlx_swift",   "mlx_reported", "litert",
                                  "cublaslt",    "cuda_driver"};
const Keys kProviderDeviceKeys = {"name", "vendor", "type"};
const Keys kPluginProviderKeys = {"name", "registered", "error"};
const Keys kAndroidRuntimeKeys = {"build", "version", "soc_manufacturer", "nnapi_accelerators"};

// The listed keys the value holds, in list order, their values as they are; {} for a non-map.
Json pick(const Json& value, const Keys& keys) {
  Json out = Json::object();
  if (!value.is_object()) return out;
  for (const char* key : keys)
    if (const Json* member = find(value, key)) out[key] = *member;
  return out;
}

// Returns a reference into `map`, or to one shared null, so the map has to outlive the result. A
// missing member and one that is null look the same to the caller.
const Json& memberOrNull(const Json& map, std::string_view key) {
  static const Json null;
  const Json* member = find(map, key);
  return member != nullptr ? *member : null;
}

// A member that must be a list when present and not null; an empty list otherwise.
Json listMember(const Json& map, std::string_view key, const std::string& what) {
  const Json& value = memberOrNull(map, key);
  if (value.is_null()) return Json::array();
  if (!value.is_array()) throw TypeError(what + " is not a list");
  return value;
}

// A "gpu" or "npu" that is not a list, such as a plain text, stays as it is. In a list each item
// is cut to the device keys, and an item that is not a map becomes {}.
Json pickSystem(const Json& system) {
  Json out = pick(system, kSystemKeys);
  for (const char* key : {"npu", "gpu"}) {
    auto it = out.find(key);
    if (it == out.end() || !it->is_array()) continue;
    Json items = Json::array();
    for (const Json& item : *it) items.push_back(pick(item, kDeviceItemKeys));
    *it = std::move(items);
  }
  return out;
}

// An entry that is not a map throws and so fails the whole submission, while stats that are
// missing or not a map become null. The result therefore has a "stats" member in either case.
Json pickEntry(const Json& entry) {
  if (!entry.is_object()) throw TypeError("an entry is not a map");
  Json out = pick(entry, kEntryKeys);
  const Json& stats = memberOrNull(entry, "stats");
  if (stats.is_object()) {
    Json picked = pick(stats, kStatsKeys);
    // A placement that is not a map is left as picked.
    auto placement = picked.find("placement");
    if (placement != picked.end() && placement->is_object())
      *placement = pick(*placement, kPlacementKeys);
    out["stats"] = std::move(picked);
  } else {
    out["stats"] = nullptr;
  }
  return out;
}

// Null stays null and another value that is not a map becomes {}. Backend names are kept as they
// are found, and a backend whose value is not a map is left out.
Json runtimesOf(const Json& value) {
  if (value.is_null()) return nullptr;
  Json out = Json::object();
  if (!value.is_object()) return out;
  for (const auto& [backend, versions] : value.items()) {
    if (!versions.is_object()) continue;
    Json kept = Json::object();
    // The type test keeps a list or map stored under a version name from being copied unfiltered.
    for (const char* key : kRuntimeVersionKeys)
      if (const Json* v = find(versions, key); v != nullptr && (v->is_string() || isNumber(*v)))
        kept[key] = *v;
    if (const Json* providers = find(versions, "providers"); providers && providers->is_array()) {
      Json names = Json::array();
      for (const Json& item : *providers)
        if (item.is_string()) names.push_back(item);
      kept["providers"] = std::move(names);
    }
    // A device may be a plain text, kept whole, or a map, cut to its listed keys; items of other
    // types are dropped.
    if (const Json* devices = find(versions, "ep_devices"); devices && devices->is_array()) {
      Json items = Json::array();
      for (const Json& item : *devices) {
        if (item.is_string())
          items.push_back(item);
        else if (item.is_object())
          items.push_back(pick(item, kProviderDeviceKeys));
      }
      kept["ep_devices"] = std::move(items);
    }
    // Accepts a single map or a list of them and keeps that shape, with the same keys picked in
    // both.
    if (const Json* plugins = find(versions, "plugin_eps")) {
      if (plugins->is_object()) {
        kept["plugin_eps"] = pick(*plugins, kPluginProviderKeys);
      } else if (plugins->is_array()) {
        Json items = Json::array();
        for (const Json& item : *plugins) items.push_back(pick(item, kPluginProviderKeys));
        kept["plugin_eps"] = std::move(items);
      }
    }
    if (const Json* android = find(versions, "android_runtime"); android && android->is_object())
      kept["android_runtime"] = pick(*android, kAndroidRuntimeKeys);
    out[backend] = std::move(kept);
  }
  return out;
}

// Group names are kept and groups that are not maps are dropped. Within a group, "cards" or
// "attempts" may be missing or null and become empty lists, but another type throws TypeError.
Json boxOf(const Json& value) {
  if (!value.is_object()) return nullptr;
  Json out = Json::object();
  for (const auto& [key, group] : value.items()) {
    if (!group.is_object()) continue;
    Json cards = Json::array();
    for (const Json& card : listMember(group, "cards", "box cards"))
      cards.push_back(pick(card, kBoxCardKeys));
    Json attempts = Json::array();
    for (const Json& attempt : listMember(group, "attempts", "box attempts")) {
      if (!attempt.is_array()) continue;
      // An attempt is itself a list. An item that is not a map becomes null instead of being
      // dropped, so the items after it keep their positions.
      Json items = Json::array();
      for (const Json& item : attempt)
        items.push_back(item.is_object() ? pick(item, kBoxAttemptKeys) : Json(nullptr));
      attempts.push_back(std::move(items));
    }
    Json kept = Json::object();
    kept["cards"] = std::move(cards);
    kept["attempts"] = std::move(attempts);
    out[key] = std::move(kept);
  }
  return out;
}

// Days since 1970-01-01 of a proleptic Gregorian date (month 1 to 12).
int64_t daysFromCivil(int64_t y, int64_t m, int64_t d) {
  // Years are counted from March, so January and February belong to the year before and a leap day
  // is the last day of its year.
  y -= m <= 2;
  // Integer division rounds towards zero; taking off 399 first makes negative years round down, so
  // year -1 falls in era -1.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  // With March as month 0, (153 * month + 2) / 5 is the number of days before that month: 31 for
  // April, 61 for May.
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // An era of 400 years has 146097 days, and 719468 moves day 0 from 0000-03-01 to 1970-01-01. For
  // 2024-03-01, era 5 and day 8766 within it give 730485 + 8766 - 719468 = 19783.
  return era * 146097 + doe - 719468;
}

// The inverse of daysFromCivil, with the same March years: 19783 gives era 5, day 8766, year 24 of
// the era and day 0 of that year, which is 2024-03-01.
void civilFromDays(int64_t z, int64_t& y, int64_t& m, int64_t& d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  // The divisions take out the leap days before dividing by 365; without them the last days of
  // later years would count as the next year.
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp + (mp < 10 ? 3 : -9);
  y = yoe + era * 400 + (m <= 2);
}

// Rounds down where C++ rounds towards zero: -1 by 86400 gives -1, not 0. Times before 1970 need
// this to keep their time of day from going negative.
int64_t floorDiv(int64_t a, int64_t b) {
  return a / b - ((a % b != 0) && ((a < 0) != (b < 0)));
}

}  // namespace

// Hashes whatever the map holds at the time of the call, so callers take the digest before they
// add the digest member or a signature.
std::string payloadDigest(const Json& map) {
  return sha256Hex(canonicalJson(map));
}

// Turns a local time with an offset into UTC text. The form is strict: a fraction of a second, a
// "Z" ending or a missing offset gives none. Digits are not checked for range, so month 13 or hour
// 24 carries over.
std::optional<std::string> utcFromCreated(const Json& created) {
  if (!created.is_string()) return std::nullopt;
  const std::string& t = created.get_ref<const std::string&>();
  // YYYY-MM-DDTHH:MM:SS then a sign, two digits, an optional colon and two digits.
  static const std::string withColon = "dddd-dd-ddTdd:dd:ddsdd:dd";
  static const std::string without = "dddd-dd-ddTdd:dd:ddsdddd";
  // The length picks the form: 25 characters with a colon in the offset, 24 without. Other lengths
  // fail the next test, which also keeps the loop within the text.
  const std::string& form = t.size() == withColon.size() ? withColon : without;
  if (t.size() != form.size()) return std::nullopt;
  for (size_t i = 0; i < form.size(); ++i) {
    const char c = t[i];
    if (form[i] == 'd'   ? !(c >= '0' && c <= '9')
        : form[i] == 's' ? !(c == '+' || c == '-')
                         : c != form[i])
      return std::nullopt;
  }
  // The form check has left only digits at these places, so stoll cannot throw.
  auto num = [&](size_t at, size_t len) { return std::stoll(t.substr(at, len)); };
  const int64_t year = num(0, 4), month = num(5, 2), day = num(8, 2);
  const int64_t hour = num(11, 2), minute = num(14, 2), second = num(17, 2);
  const int64_t offHours = num(20, 2);
  // Counted from the end, so the same line reads the minutes of "+05:30" and "+0530".
  const int64_t offMinutes = num(t.size() - 2, 2);
  const int64_t offset = offHours * 3600 + offMinutes * 60;

  // Month 13 is January of the next year, day 0 the last day of the month before, and so on.
  const int64_t months = year * 12 + (month - 1);
  // The day is added after the first of the month is found, so an excess day carries into later
  // months. Month 13 of 2024 makes 24300 months, which is year 2025 with remainder 0, January.
  const int64_t days =
      daysFromCivil(floorDiv(months, 12), months - floorDiv(months, 12) * 12 + 1, 1) + (day - 1);
  int64_t seconds = days * 86400 + hour * 3600 + minute * 60 + second;
  // A plus sign means local time is ahead of UTC, so the offset is taken off:
  // 2024-03-01T00:30:00+02:00 becomes 2024-02-29T22:30:00Z.
  seconds += t[19] == '+' ? -offset : offset;

  const int64_t dayCount = floorDiv(seconds, 86400);
  const int64_t inDay = seconds - dayCount * 86400;
  int64_t y = 0, m = 0, d = 0;
  civilFromDays(dayCount, y, m, d);
  char text[160];
  std::snprintf(text, sizeof text, "%04lld-%02lld-%02lldT%02lld:%02lld:%02lldZ",
                static_cast<long long>(y), static_cast<long long>(m), static_cast<long long>(d),
                static_cast<long long>(inDay / 3600), static_cast<long long>(inDay / 60 % 60),
                static_cast<long long>(inDay % 60));
  return std::string(text);
}

// Builds the body in a fixed order: the shared view of the record, whitelisted copies of its
// parts, the scrubbing and last the digest. Record members are read from the view, not from
// `record`. Entries or targets of a wrong type throw TypeError, so no partial body is returned.
Json buildSubmission(const Json& record, const Json& identity) {
  const Json view = sharedView(record);
  Json entries = Json::array();
  for (const Json& entry : listMember(view, "entries", "entries"))
    entries.push_back(pickEntry(entry));
  Json targets = Json::array();
  for (const Json& target : listMember(view, "targets", "targets"))
    targets.push_back(pick(target, kTargetKeys));

  Json body = Json::object();
  body["schema"] = kSubmissionSchema;
  // A member missing from the view or the identity is written as null, so the body keeps the same
  // keys for each record; "box" is the exception.
  body["record_id"] = memberOrNull(view, "id");
  body["machine_id"] = memberOrNull(identity, "machine_id");
  body["machine_id_scheme"] = memberOrNull(identity, "scheme");
  body["app_version"] = memberOrNull(view, "app_version");
  body["score_version"] = memberOrNull(view, "score_version");
  body["result_schema"] = memberOrNull(view, "schema");
  body["suite"] = memberOrNull(view, "suite");
  const auto utc = utcFromCreated(memberOrNull(view, "created"));
  body["created_utc"] = utc ? Json(*utc) : Json(nullptr);
  body["duration_s"] = memberOrNull(view, "duration_s");
  body["system"] = pickSystem(memberOrNull(view, "system"));
  body["runtimes"] = runtimesOf(memberOrNull(view, "runtimes"));
  body["config"] = pick(memberOrNull(view, "config"), kConfigKeys);
  body["targets"] = std::move(targets);
  body["entries"] = std::move(entries);
  body["scores"] = memberOrNull(view, "scores");
  // Left out when missing or null. A box of another type that is not a map is still written, as
  // null.
  if (!memberOrNull(view, "box").is_null()) body["box"] = boxOf(memberOrNull(view, "box"));
  body["verification"] = pick(memberOrNull(view, "verification"), kVerificationKeys);
  body["comparable"] = truthy(memberOrNull(view, "comparable"));
  const Json& because = memberOrNull(view, "not_comparable_because");
  body["not_comparable_because"] = because.is_null() ? Json::array() : because;

  // The digest has to follow the scrubbing, so that it matches the text that is sent, and it is
  // taken while the map has no "payload_sha256" of its own.
  Json scrubbed = scrubPayload(body, localScrubbers());
  scrubbed["payload_sha256"] = payloadDigest(scrubbed);
  return scrubbed;
}

// Gives the first reason found, or none when the record may be queued. The record's own reasons
// come first, so a stopped or quick run is turned away without loading the settings.
std::optional<std::string> notQueuedBecause(const Json& record, const std::string& dataDir) {
  if (truthy(memberOrNull(record, "stopped"))) return "stopped run";
  const Json& config = memberOrNull(record, "config");
  if (config.is_object()) {
    const Json& mode = memberOrNull(config, "mode");
    if (mode.is_string() && mode.get<std::string>() == "diagnostics") return "diagnostics run";
    if (truthy(memberOrNull(config, "quick"))) return "quick run";
  }
  const Json settings = loadSettings(dataDir);
  if (!termsAccepted(settings)) return "terms not accepted";
  const Json& share = memberOrNull(settings, "share_results");
  // Only a JSON true turns sharing on; a missing setting, the number 1 or the text "true" counts
  // as off.
  if (!(share.is_boolean() && share.get<bool>())) return "sharing off";
  return std::nullopt;
}

}  // namespace zentrik
