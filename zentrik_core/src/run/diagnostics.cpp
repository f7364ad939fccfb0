/*
 * Prepares a repeat measurement from saved results. The history is searched for a usable record,
 * that record's entries are reduced to one "target@variant" text per target and workload, and
 * these go into a run configuration whose other settings are fixed apart from the backends.
 * diagnosticsConfig does no loading itself: its caller supplies the record, and an absent one
 * still gives a complete configuration.
 */
#include "run/diagnostics.h"

#include <filesystem>
#include <map>

#include "base/atomic_write.h"
#include "json/json_parse.h"
#include "run/history.h"
#include "run/scoring.h"

namespace zentrik {
namespace {

// A member in the text form the runner writes: a text as it is, anything else as JSON.
std::string textOf(const Json& map, const char* key) {
  // A missing member and a JSON null both come out as "null", so entries lacking a target or
  // workload fall into the same group.
  const Json* v = find(map, key);
  if (v == nullptr) return "null";
  return v->is_string() ? v->get<std::string>() : v->dump();
}

bool isDiagnosticsRecord(const Json& record) {
  const Json* config = find(record, "config");
  const Json* mode = config != nullptr ? find(*config, "mode") : nullptr;
  // A record without a config, or whose mode is not a text, counts as an ordinary benchmark.
  return mode != nullptr && mode->is_string() && mode->get<std::string>() == "diagnostics";
}

}  // namespace

MeasureConfig diagnosticsMeasure() {
  MeasureConfig m;
  m.minSeconds = 2.0;
  m.minIters = 30;
  m.maxIters = 20000;
  m.warmupIters = 10;
  m.probes = "standard";
  m.eval = true;
  m.rotateK = 8;
  m.prepareOnly = false;
  return m;
}

std::optional<Json> lastBenchmarkRecord(const std::string& dataDir) {
  const Json history = loadHistory(dataDir);
  // The history is stored oldest first, so walking it backwards makes the first acceptable record
  // the newest.
  for (auto it = history.rbegin(); it != history.rend(); ++it) {
    const Json* path = find(*it, "path");
    if (path == nullptr || !path->is_string()) continue;
    const std::string file = path->get<std::string>();
    if (!std::filesystem::exists(file)) continue;
    Json record;
    try {
      record = decodeJson(readFile(file));
    } catch (const std::exception&) {
      // One damaged result file must not hide the older good ones, so the search goes on.
      continue;
    }
    if (!record.is_object()) continue;
    if (!isDiagnosticsRecord(record)) return record;
  }
  return std::nullopt;
}

std::vector<std::string> fastestPassing(const std::optional<Json>& record) {
  std::vector<std::string> order;
  std::map<std::string, std::pair<double, std::string>> best;
  if (!record) return order;
  const Json* entries = find(*record, "entries");
  if (entries == nullptr || !entries->is_array()) return order;
  for (const Json& entry : *entries) {
    if (!entry.is_object()) continue;
    const Json* kind = find(entry, "kind");
    if (kind != nullptr && kind->is_string() && kind->get<std::string>() == "peak") continue;
    if (textOf(entry, "workload").starts_with("peak_")) continue;
    // An entry is kept if it is eligible under either setting of strict; it is dropped only when
    // both calls refuse it.
    if (!eligible(entry, {.division = "any"}) &&
        !eligible(entry, {.division = "any", .strict = true}))
      continue;
    const Json* stats = find(entry, "stats");
    const Json* ipsValue = stats != nullptr ? find(*stats, "ips") : nullptr;
    const double ips = ipsValue != nullptr ? asDouble(*ipsValue) : 0.0;
    const std::string key = textOf(entry, "target") + "|" + textOf(entry, "workload");
    auto found = best.find(key);
    // The comparison is strict and starts from 0, so an entry without a positive speed never opens
    // a group, and a tie keeps the earlier entry. With speeds 120, 150 and 150 for one key, the
    // second entry's variant is the one returned.
    if (ips > (found == best.end() ? 0.0 : found->second.first)) {
      // The map sorts its keys, so first-seen order is recorded separately, once per key; a faster
      // entry later replaces the value but not the position.
      if (found == best.end()) order.push_back(key);
      best[key] = {ips, textOf(entry, "target") + "@" + textOf(entry, "variant_id")};
    }
  }
  std::vector<std::string> out;
  for (const std::string& key : order) out.push_back(best[key].second);
  return out;
}

RunConfig diagnosticsConfig(const std::optional<Json>& record,
                            const std::optional<std::vector<std::string>>& backends) {
  RunConfig c;
  c.backends = backends;
  c.workloads = std::nullopt;
  c.roles = {"cpu", "gpu", "npu"};
  c.targets = std::nullopt;
  c.measure = diagnosticsMeasure();
  c.quick = true;
  c.isolation = "process";
  c.extras = false;
  c.repeats = 5;
  c.repeatSeconds = 2.0;
  c.networkSeconds = 1.0;
  c.peak = false;
  c.includeKnownCrashes = false;
  std::vector<std::string> variants = fastestPassing(record);
  // An empty list is not stored, which keeps "nothing qualified" distinct from a list of variants.
  if (!variants.empty()) c.variants = std::move(variants);
  c.mode = "diagnostics";
  c.ladder = "all";
  c.largePeak = false;
  return c;
}

}  // namespace zentrik
