// The rules of repeated attempts: the settings of each attempt, the spacing between the attempts
// of one step, the screening of weak steps after pass 1, the rule for an attempt 1 that can
// count toward no score, and early settling of steps whose attempts agree.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "json/json.h"
#include "measure/measure_config.h"
#include "run/run_config.h"
#include "run/step.h"
#include "run_state.h"
#include "suite/backend.h"

namespace zentrik {

inline constexpr const char* kPeakSettledWhy =
    "not repeated: attempt 1 was under 90% of this engine's best peak configuration";
inline constexpr const char* kNetworkSettledWhy =
    "not repeated: attempt 1 was under 85% of this network's best variant on this engine";
inline constexpr const char* kCannotCountWhy =
    "not repeated: attempt 1 cannot count toward any score";

// The measurement settings of the attempt of `step` in pass `pass` (from 0): peak workloads
// without probes, at most 10 minimum and 3 warm-up iterations; a repeated step measures for the
// configuration's repeat_seconds (peak) or network_seconds (network), and from its second attempt
// on without probes and evaluation.
MeasureConfig attemptConfig(const RunConfig& config, const Step& step, int64_t pass);

// Waits until step `index` may start its next attempt: `spacingSeconds` after the start of its
// latest attempt on the stopwatch `now` (seconds), at once when it has none. Sleeps in slices of
// at most 0.25 s, adds the time slept to the state's idle seconds, and answers false when
// `shouldStop` says so before the wait is over. Blocks the calling thread.
bool spaced(RunState& state, int64_t index, double spacingSeconds,
            const std::function<double()>& now, const StopQuery& shouldStop);

// The steps screened out at the start of pass 2, with their reasons, in step order: a repeated
// step whose first measured figure ("tops" for peaks, "ips" otherwise) is under 90% (peak) or
// 85% (network) of the best first figure of its group among the steps not yet settled. Peaks
// group by target (large-batch peaks apart), networks by target and workload.
std::map<int64_t, std::string> settles(const std::vector<Step>& steps,
                                       const std::map<int64_t, Json>& attempts,
                                       const std::map<int64_t, std::string>& settled);

// The values sorted ascending, the last min(n, count) of them.
std::vector<double> fastest(std::vector<double> values, size_t n);

// True when the values are not empty, their median is above 0 and (max - min) / median <= 0.02.
bool agrees(const std::vector<double>& values);

// Whether the ips values of the first `minRepeats` attempts settle a step of `kind` early: never
// after an early crash or with another number of values; a peak step compares its fastest
// (minRepeats + 1) / 2 values, any other step all.
bool settlesEarly(const std::string& kind, const std::vector<double>& values, bool crashedEarly,
                  int64_t minRepeats);

// True when step `index` has settled early: it has fewer minimum repeats than repeats, exactly
// its minimum repeats tried, and its measured attempts settle it (settlesEarly).
bool early(const RunState& state, int64_t index);

// True when an entry can count toward no score: eligible in neither the standard nor the
// strict sense, in any division.
bool countsTowardNoScore(const Json& entry);

}  // namespace zentrik
