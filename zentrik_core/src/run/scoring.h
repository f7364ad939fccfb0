// The shared rules of scoring: which result entries may count toward a score or a peak, how an
// entry's accelerator residency is read, and the per-target results: the overall score (the
// geometric mean of TOPS over the scored workloads, plain or under the strict gate) and the peak
// (the best eligible configuration on the peak workloads). Pure functions of the run's entries
// (a list of maps, in plan order), the suite and a target id; they never fail on missing keys.
// Every "best" keeps the earliest entry on a tie.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "json/json.h"
#include "suite/suite.h"

namespace zentrik {

// The share of the work that ran on the accelerator, in percent: the stats' "placement" map's
// "accel_pct" when it is a number, 1.0 for true and 0.0 for false; none otherwise.
std::optional<double> residency(const Json& entry);

struct EligibleOptions {
  std::string division = "standard";  // "any" ignores the entry's division
  bool strict = false;                // count only entries that pass the strict gate
};

// Whether a result entry may count toward a score: not skipped; of `division` unless that is
// "any"; validated (true when absent); a truthy "ips"; through the gate ("gate_pass_strict"
// exactly true with `strict`, else "gate_pass" not false); and for npu and gpu entries a
// residency of at least 50.
bool eligible(const Json& entry, const EligibleOptions& options = {});

// Whether a result entry may count toward a peak: not skipped; validated (true when absent); a
// truthy "ips" and "tops"; "gate_pass" exactly true; and for npu and gpu entries a residency of
// at least 90. Neither the division nor a single attempt matters.
bool peakEligible(const Json& entry);

// The overall map of one target over the scored workloads: "tops", "complete", "verified",
// "stable", "max_repeat_cv", "max_repeat_spread", "residency_pct", "missing", "workloads" (per
// scored workload id its counted entry's figures). With `strict` only entries through the
// strict gate count (the high-accuracy score). None when no entry of the target on a scored
// workload has a truthy "ips".
std::optional<Json> targetScore(const Json& entries, const Suite& suite, const std::string& target,
                                bool strict = false);

// The peak map of one target: the eligible entry with the highest "tops" on the peak workloads
// (the large-batch ones with `large`), with "configs", every measured configuration by variant
// id. {"tops": null, "configs": ...} when none is eligible; none when nothing was measured.
std::optional<Json> targetPeak(const Json& entries, const Suite& suite, const std::string& target,
                               bool large = false);

// Helpers the run scores share.

// The entry's "stats" map, or an empty map when it is absent or not a map.
const Json& statsOf(const Json& entry);
// The stats' "ips" as a double (0 when it is not a number).
double ipsOf(const Json& entry);
// The entry with the highest "ips", the earliest on a tie; nullptr for an empty list.
const Json* best(const std::vector<const Json*>& entries);
// The ids of the suite's scored workloads whose flops are truthy, in suite order.
std::vector<std::string> scoredIds(const Suite& suite);
// The geometric mean of the values that are numbers above 0 (others are left out), the
// logarithms summed in order; none when no value remains.
std::optional<double> geomean(const std::vector<Json>& values);
// The number of items in the stats' "attempts" list; 0 when it is absent or not a list.
int64_t attemptCount(const Json& stats);
// The text under which a value keys a map, as a JSON writer keys it: a text itself, null as
// "null", truth values as "true" and "false", numbers in their JSON form.
std::string keyText(const Json& value);

}  // namespace zentrik
