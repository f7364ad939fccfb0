// How the measured attempts of one step become the single stats map of its entry: the median
// attempt's figures over the first attempt's other keys, the spread between attempts and the
// per-attempt summaries.
#pragma once

#include <cstdint>
#include <optional>

#include "json/json.h"
#include "run/step.h"
#include "run_state.h"

namespace zentrik {

// The combined stats of a list of attempt stats maps, or none for an empty list. `count`, when
// given, keeps only that many of the fastest attempts for the median and is reported as
// "counted" (with two attempts or more).
std::optional<Json> combineAttempts(const Json& attempts, std::optional<int64_t> count);

// combineAttempts of a step's attempts: a peak workload counts (crashed + attempts + 1) / 2 of
// them, every other workload all.
std::optional<Json> combine(const Step& step, const Json& attempts, int64_t crashed = 0);

// combine of step `index` with its measured and crashed attempts in the run state.
std::optional<Json> combined(const RunState& state, int64_t index);

}  // namespace zentrik
