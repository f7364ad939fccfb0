// The scores of a finished run, built from its entries (plan order), the suite and the run's
// targets (discovery order): per target its overall, high-accuracy, peak, large-batch peak,
// precision profile and optimized results; per role (cpu, gpu, npu) the best delivered score and
// the best peak; the headline score; the best engine per scored workload; the NPU's utilization
// against its marketed figure; and tokens per second of the language-model workloads. Pure
// functions; every choice keeps the earliest candidate on a tie.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "json/json.h"
#include "suite/suite.h"
#include "suite/target.h"

namespace zentrik {

// The scores map: "zentrik" (the headline, or null), "peak" and "delivered" (role -> role map),
// "targets" (target id -> target map), "best_engine", "utilization" (null without an npu peak),
// "llm" and, when some role has one, "large_peak". `marketed` is the device's marketed NPU
// figure ({"tops", "act", "source"}) or null.
Json scoreRun(const Json& entries, const Suite& suite, const std::vector<Target>& targets,
              const Json& marketed);

// Per precision (in order of first occurrence among the target's measured peak-workload
// entries; a null precision keyed "null") the rows per workload and the geometric-mean speed-up
// over the eligible fp16 baseline of the same workloads.
Json precisionProfile(const Json& entries, const Suite& suite, const std::string& target);

// {"tops", "complete"} of the target when optimized-division entries may count beside standard
// ones; none when the target has no optimized entry.
std::optional<Json> optimizedScore(const Json& entries, const Suite& suite,
                                   const std::string& target);

// Per scored workload id, the fastest eligible standard entry of any target: {"target", "role",
// "precision", "tops", "residency_pct"}. Workloads without one are absent.
Json bestEngine(const Json& entries, const Suite& suite);

// The NPU's best peak at the marketed activation precision against the marketed figure: one of
// the statuses "no marketed figure", "precision not stated", "no result at the marketed
// precision" and "ok" (with "peak_tops" and "ratio").
Json utilization(const Json& entries, const Suite& suite, const std::string& npuTarget,
                 const Json& marketed);

// "<target id> <workload id>" for every counted workload whose result a faster single-attempt
// entry beat, in the scores' target and workload order. Nothing for missing parts.
std::vector<std::string> screenedOutliers(const Json& scores);

}  // namespace zentrik
