// Entries: the map that tells what one planned step measured, as entry events carry it while a
// run goes on and as the record's "entries" list keeps it; and whether a record may be compared
// with other machines' records.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "json/json.h"
#include "run/run_config.h"
#include "run/step.h"
#include "run_state.h"
#include "suite/suite.h"

namespace zentrik {

inline constexpr const char* kFailedToLoadOrRun = "failed to load or run";

// The entry of a step: the fifteen identity and stats keys, then "skipped" when a skip reason is
// given, else "error": the stats' own non-empty error, or, without stats, `error` or "failed to
// load or run".
Json buildEntry(const Step& step, const std::optional<Json>& stats,
                const std::optional<std::string>& error = std::nullopt,
                const std::optional<std::string>& reason = std::nullopt);

// The final entry of step `index`: buildEntry with its combined stats and `error`, then
// "crashed_attempts" when any attempt after the first failed.
Json entryOf(const RunState& state, int64_t index, const std::optional<std::string>& error);

// The entry of a step not run because of a known crash.
Json skippedEntry(const Step& step, const std::string& reason);

// The entry of pass 1 while more attempts are planned: the combined stats of attempt 1 with
// "provisional": true.
Json provisionalEntry(const RunState& state, int64_t index);

// The entry of a later attempt that is not the last: the stats combined from that attempt alone
// (a count of 1 for a peak workload), with "provisional", "attempt" and "attempts_planned".
Json attemptEntry(const Step& step, const Json& stats, int64_t attempt);

// The entry of a step that is not repeated: its combined stats with "single_attempt": `reason`.
Json singleAttemptEntry(const RunState& state, int64_t index, const std::string& reason);

// The record's entries, one per step in plan order: a skipped step's skipped entry; for a step
// with a measured attempt or a failed first attempt its final entry (with "single_attempt" when
// it was settled); nothing for a step that a stop cut short before any attempt ended.
Json recordEntries(const RunState& state);

struct Comparability {
  bool comparable = true;
  std::vector<std::string> reasons;  // in a fixed order; empty exactly when comparable
};

// Why a record may not be compared with other machines' records: a stop, a quick run, large-batch
// peaks on every GPU, emulation, an unverified pack, scored workloads without evaluation sets, no
// verified peak result or an unstable one.
Comparability comparability(const Json& record, const RunConfig& config, const Suite& suite);

}  // namespace zentrik
