/*
 * Decides which entries of a run count for one target and folds them into a score map or a peak
 * map. targetScore keeps the eligible entry with the highest "ips" per scored workload and
 * combines their "tops" into a geometric mean; targetPeak looks for the single highest "tops"
 * under the tighter rules of peakEligible. Both work on pointers into the caller's entries, which
 * must stay unchanged during the call, and copy what they return.
 */
#include "run/scoring.h"

#include <algorithm>
#include <cmath>

#include "json/pyjson.h"

namespace zentrik {
namespace {

bool memberIs(const Json& map, std::string_view key, std::string_view text) {
  const Json* v = find(map, key);
  return v != nullptr && v->is_string() && v->get_ref<const std::string&>() == text;
}

bool onAccelerator(const Json& entry) {
  return memberIs(entry, "role", "npu") || memberIs(entry, "role", "gpu");
}

bool inIds(const Json& entry, const std::vector<std::string>& ids) {
  const Json* w = find(entry, "workload");
  return w != nullptr && w->is_string() &&
         std::find(ids.begin(), ids.end(), w->get_ref<const std::string&>()) != ids.end();
}

// Any value other than null counts, false included.
bool hasSingleAttempt(const Json& entry) {
  const Json* single = find(entry, "single_attempt");
  return single != nullptr && !single->is_null();
}

// A member copied as it is, or null when absent.
Json copyOf(const Json& map, std::string_view key) {
  const Json* v = find(map, key);
  return v != nullptr ? *v : Json(nullptr);
}

Json optionalNumber(std::optional<double> value) {
  return value ? Json(*value) : Json(nullptr);
}

double topsOf(const Json& entry) {
  const Json* tops = find(statsOf(entry), "tops");
  return tops != nullptr ? asDouble(*tops) : 0.0;
}

std::vector<std::string> idsOf(const std::vector<WorkloadRef>& workloads) {
  std::vector<std::string> ids;
  for (const WorkloadRef& w : workloads) ids.push_back(w->id);
  return ids;
}

// Whether a single-attempt entry of the counted entry's workload beat it under the same
// eligibility: a result the screening after pass 1 may have cut short.
bool screenedOutlier(const std::vector<const Json*>& onTarget, const std::string& workload,
                     const Json& counted, bool strict) {
  // If the counted entry reached 100 ips and an eligible single attempt reached 120, the workload
  // is flagged, but its score still rests on the 100. An equal speed is not flagged.
  for (const Json* e : onTarget) {
    if (!memberIs(*e, "workload", workload) || !hasSingleAttempt(*e)) continue;
    if (eligible(*e, {"standard", strict}) && ipsOf(*e) > ipsOf(counted)) return true;
  }
  return false;
}

}  // namespace

// Returns a reference into the entry itself, or to one shared empty map, so the result must not
// outlive the entry. Callers can look up keys without testing for "stats" first.
const Json& statsOf(const Json& entry) {
  static const Json empty = Json::object();
  const Json* stats = find(entry, "stats");
  return stats != nullptr && stats->is_object() ? *stats : empty;
}

double ipsOf(const Json& entry) {
  const Json* ips = find(statsOf(entry), "ips");
  return ips != nullptr ? asDouble(*ips) : 0.0;
}

const Json* best(const std::vector<const Json*>& entries) {
  const Json* chosen = nullptr;
  // The strict comparison is what keeps the earliest entry on a tie; the order of the list
  // therefore matters.
  for (const Json* e : entries)
    if (chosen == nullptr || ipsOf(*e) > ipsOf(*chosen)) chosen = e;
  return chosen;
}

std::vector<std::string> scoredIds(const Suite& suite) {
  std::vector<std::string> ids;
  for (const WorkloadRef& w : suite.scored())
    if (w->flops && *w->flops != 0.0) ids.push_back(w->id);
  return ids;
}

// Averaging logarithms avoids the overflow that a long product could cause: 2 and 8 give the
// exponential of (ln 2 + ln 8) / 2, which is 4. The test is written as "not above 0" so that NaN
// is left out too.
std::optional<double> geomean(const std::vector<Json>& values) {
  double logSum = 0.0;
  size_t count = 0;
  for (const Json& v : values) {
    if (!isNumber(v) || !(asDouble(v) > 0)) continue;
    logSum += std::log(asDouble(v));
    ++count;
  }
  if (count == 0) return std::nullopt;
  return std::exp(logSum / static_cast<double>(count));
}

int64_t attemptCount(const Json& stats) {
  const Json* attempts = find(stats, "attempts");
  return attempts != nullptr && attempts->is_array() ? static_cast<int64_t>(attempts->size()) : 0;
}

std::string keyText(const Json& value) {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_null()) return "null";
  if (value.is_boolean()) return value.get<bool>() ? "true" : "false";
  return pyJsonDumps(value);
}

// Numbers are passed on as percentages without scaling or clamping. A plain true becomes 1.0,
// meaning one percent, which is below the limits of both eligibility tests.
std::optional<double> residency(const Json& entry) {
  const Json* placement = find(statsOf(entry), "placement");
  if (placement == nullptr) return std::nullopt;
  const Json* pct = find(*placement, "accel_pct");
  if (pct == nullptr) return std::nullopt;
  if (isNumber(*pct)) return asDouble(*pct);
  if (pct->is_boolean()) return pct->get<bool>() ? 1.0 : 0.0;
  return std::nullopt;
}

bool eligible(const Json& entry, const EligibleOptions& options) {
  if (truthyMember(entry, "skipped")) return false;
  if (options.division != "any") {
    // An entry without a division is treated as "standard", so it fails when another division is
    // asked for.
    const Json* division = find(entry, "division");
    if (division == nullptr || division->is_null()) {
      if (options.division != "standard") return false;
    } else if (!division->is_string() || division->get<std::string>() != options.division) {
      return false;
    }
  }
  const Json* validated = find(entry, "validated");
  if (validated != nullptr && !truthy(*validated)) return false;
  const Json& stats = statsOf(entry);
  if (!truthyMember(stats, "ips")) return false;
  // The two gates treat missing data differently: the strict one needs an explicit true, while the
  // plain one turns away only an explicit false. An entry without "gate_pass" can thus count, and
  // targetScore reports it through "verified".
  if (options.strict) {
    const Json* strictPass = find(stats, "gate_pass_strict");
    if (strictPass == nullptr || !strictPass->is_boolean() || !strictPass->get<bool>())
      return false;
  } else {
    const Json* pass = find(stats, "gate_pass");
    if (pass != nullptr && pass->is_boolean() && !pass->get<bool>()) return false;
  }
  const Json* role = find(entry, "role");
  if (role != nullptr && role->is_string() &&
      (role->get<std::string>() == "npu" || role->get<std::string>() == "gpu")) {
    std::optional<double> share = residency(entry);
    // An accelerator entry with no known residency is refused, and so is NaN, since the comparison
    // is negated. 50 passes and 49.9 does not; entries of other roles skip this test.
    if (!share || !(*share >= 50)) return false;
  }
  return true;
}

bool peakEligible(const Json& entry) {
  if (truthyMember(entry, "skipped")) return false;
  const Json* validated = find(entry, "validated");
  if (validated != nullptr && !truthy(*validated)) return false;
  const Json& stats = statsOf(entry);
  if (!truthyMember(stats, "ips") || !truthyMember(stats, "tops")) return false;
  // Unlike the plain gate in eligible, a missing result is refused here, so a peak cannot come
  // from an ungated entry.
  const Json* pass = find(stats, "gate_pass");
  if (pass == nullptr || !pass->is_boolean() || !pass->get<bool>()) return false;
  if (onAccelerator(entry)) {
    std::optional<double> share = residency(entry);
    if (!share || !(*share >= 90)) return false;
  }
  return true;
}

std::optional<Json> targetScore(const Json& entries, const Suite& suite, const std::string& target,
                                bool strict) {
  const std::vector<std::string> ids = scoredIds(suite);
  std::vector<const Json*> onTarget;
  for (const Json& e : entries)
    if (memberIs(e, "target", target) && inIds(e, ids)) onTarget.push_back(&e);
  // Separates a target that was not measured, which gives no map, from one that was measured
  // without an eligible result. The latter gets a map with null "tops" and every scored workload
  // under "missing".
  if (std::none_of(onTarget.begin(), onTarget.end(),
                   [](const Json* e) { return truthyMember(statsOf(*e), "ips"); }))
    return std::nullopt;

  Json workloads = Json::object();
  Json missing = Json::array();
  for (const std::string& id : ids) {
    std::vector<const Json*> candidates;
    // Single attempts cannot be counted, however fast they are; they only come back in the
    // screenedOutlier check below.
    for (const Json* e : onTarget)
      if (memberIs(*e, "workload", id) && eligible(*e, {"standard", strict}) &&
          !hasSingleAttempt(*e))
        candidates.push_back(e);
    // The choice goes by "ips", although the score is later built from the "tops" of the chosen
    // entry.
    const Json* counted = best(candidates);
    if (counted == nullptr) {
      missing.push_back(id);
      continue;
    }
    const Json& stats = statsOf(*counted);
    Json row = {{"tops", copyOf(stats, "tops")},
                {"ips", copyOf(stats, "ips")},
                {"precision", copyOf(*counted, "precision")},
                {"variant_id", copyOf(*counted, "variant_id")},
                {"gate_pass", copyOf(stats, "gate_pass")},
                {"residency_pct", optionalNumber(residency(*counted))},
                {"repeat_spread", copyOf(stats, "repeat_spread")},
                {"repeat_cv", copyOf(stats, "repeat_cv")}};
    if (screenedOutlier(onTarget, id, *counted, strict)) row["screened_outlier"] = true;
    workloads[id] = std::move(row);
  }

  std::vector<Json> tops;
  std::vector<double> shares;
  std::optional<double> maxCv, maxSpread;
  bool stable = true;
  // Starts as false when nothing was counted, so an empty result is not reported as verified.
  bool verified = !workloads.empty();
  for (const Json& row : workloads) {
    tops.push_back(row.at("tops"));
    if (isNumber(row.at("residency_pct"))) shares.push_back(asDouble(row.at("residency_pct")));
    if (isNumber(row.at("repeat_cv"))) {
      const double cv = asDouble(row.at("repeat_cv"));
      // One counted workload with a variation above 0.05 makes the whole target unstable; 0.05
      // itself still passes. The spread is reported but does not affect stability.
      if (!(cv <= 0.05)) stable = false;
      if (!maxCv || cv > *maxCv) maxCv = cv;
    }
    if (isNumber(row.at("repeat_spread"))) {
      const double spread = asDouble(row.at("repeat_spread"));
      if (!maxSpread || spread > *maxSpread) maxSpread = spread;
    }
    const Json& pass = row.at("gate_pass");
    if (!pass.is_boolean() || !pass.get<bool>()) verified = false;
  }
  // Used only when no counted entry has a residency. The mean then covers all measured entries of
  // the target, including ineligible ones and single attempts, so the figure can describe entries
  // that the score leaves out.
  if (shares.empty()) {
    for (const Json* e : onTarget) {
      if (!truthyMember(statsOf(*e), "ips")) continue;
      if (std::optional<double> share = residency(*e)) shares.push_back(*share);
    }
  }
  std::optional<double> meanShare;
  if (!shares.empty()) {
    double sum = 0.0;
    for (double share : shares) sum += share;
    meanShare = sum / static_cast<double>(shares.size());
  }
  // The score averages only the workloads that were counted: with "tops" of 2 and 8 and a third
  // workload missing it is 4, and "complete" is false. "stable" is null when no repeat variation
  // is known. The braces are evaluated in order, so "complete" must stay ahead of the line that
  // moves `missing` away.
  return Json{{"tops", optionalNumber(geomean(tops))},
              {"complete", !workloads.empty() && missing.empty()},
              {"verified", verified},
              {"stable", maxCv ? Json(stable) : Json(nullptr)},
              {"max_repeat_cv", optionalNumber(maxCv)},
              {"max_repeat_spread", optionalNumber(maxSpread)},
              {"residency_pct", optionalNumber(meanShare)},
              {"missing", std::move(missing)},
              {"workloads", std::move(workloads)}};
}

std::optional<Json> targetPeak(const Json& entries, const Suite& suite, const std::string& target,
                               bool large) {
  const std::vector<std::string> ids = idsOf(large ? suite.largePeak() : suite.peak());
  std::vector<const Json*> measured;
  for (const Json& e : entries)
    if (memberIs(e, "target", target) && inIds(e, ids) && truthyMember(statsOf(e), "ips"))
      measured.push_back(&e);
  if (measured.empty()) return std::nullopt;

  Json configs = Json::object();
  for (const Json* e : measured) {
    const Json& stats = statsOf(*e);
    // Ineligible configurations are listed too, with their own "eligible" flag. Entries sharing a
    // variant id overwrite each other and the last one stays; an absent id is filed under "null".
    configs[keyText(copyOf(*e, "variant_id"))] = {{"workload", copyOf(*e, "workload")},
                                                  {"precision", copyOf(*e, "precision")},
                                                  {"tops", copyOf(stats, "tops")},
                                                  {"gate_pass", copyOf(stats, "gate_pass")},
                                                  {"residency_pct", optionalNumber(residency(*e))},
                                                  {"eligible", peakEligible(*e)},
                                                  {"attempts", attemptCount(stats)}};
  }

  const Json* peak = nullptr;
  // Searches the measured entries, not `configs`, so an entry overwritten there can still be the
  // peak.
  for (const Json* e : measured) {
    if (!peakEligible(*e)) continue;
    if (peak == nullptr || topsOf(*e) > topsOf(*peak)) peak = e;
  }
  // This shorter map tells "measured, but nothing eligible" apart from the empty result above;
  // readers must expect the other keys to be absent.
  if (peak == nullptr) return Json{{"tops", nullptr}, {"configs", std::move(configs)}};

  const Json& stats = statsOf(*peak);
  const Json cv = copyOf(stats, "repeat_cv");
  // Uses the same 0.05 limit as targetScore, here for the winning entry alone; "stable" is null
  // without a numeric variation.
  return Json{{"tops", copyOf(stats, "tops")},
              {"precision", copyOf(*peak, "precision")},
              {"act", copyOf(*peak, "act")},
              {"workload", copyOf(*peak, "workload")},
              {"variant_id", copyOf(*peak, "variant_id")},
              {"residency_pct", optionalNumber(residency(*peak))},
              {"repeat_cv", cv},
              {"attempts", attemptCount(stats)},
              {"stable", isNumber(cv) ? Json(asDouble(cv) <= 0.05) : Json(nullptr)},
              {"configs", std::move(configs)}};
}

}  // namespace zentrik
