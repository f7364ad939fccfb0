// Run completion and the whole run: after the passes, also after a stop, the run's entries are
// scored, screened outliers reported, identical cards measured together, the executor closed,
// the backends' versions gathered and the result record built with the keys only the runner
// knows (box results, timing, pack verification, comparability, the view without local-only
// engines); the done event carries the record that the run returns.
#pragma once

#include "json/json.h"
#include "run/run_config.h"
#include "run_driver.h"

namespace zentrik {

inline constexpr const char* kScreenedOutlierText =
    ": a variant screened after attempt 1 beat the counted median there";

// Completes a run from the state its passes left. Closes the run's executor exactly once: after
// the box stage, or first when anything before that throws.
Json completeRun(const RunConfig& config, const RunContext& ctx, PassesResult& run,
                 const EventCallback& onEvent, const StopQuery& shouldStop);

// One whole run: runPasses, then completeRun. Blocks on the caller's thread; the done event is
// the last event and carries the returned record. The executor is closed before this returns or
// throws, except when it throws before any job (planning or the pack verification), when no
// worker has been started.
Json runBenchmark(const RunConfig& config, const RunContext& ctx, const EventCallback& onEvent,
                  const StopQuery& shouldStop);

}  // namespace zentrik
