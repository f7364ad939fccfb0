// The diagnostics re-run: with probes and the whole evaluation set, it repeats only the fastest
// passing variant of each target and workload of the user's last benchmark.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "json/json.h"
#include "measure/measure_config.h"
#include "run/run_config.h"

namespace zentrik {

// The fixed measurement settings of a diagnostics re-run.
MeasureConfig diagnosticsMeasure();

// The newest result record in the history that is not a diagnostics run, or none. Summaries
// whose file is gone, unreadable or not a JSON object are passed over; a failing existence test
// is not caught.
std::optional<Json> lastBenchmarkRecord(const std::string& dataDir);

// "<target id>@<variant id>" of the fastest eligible non-peak entry per target and workload of
// `record`, in the order the groups were first seen; empty without a record.
std::vector<std::string> fastestPassing(const std::optional<Json>& record);

// The run configuration of a diagnostics re-run of `record` with the caller's backends list
// (none for all); "variants" is none when no entry qualifies.
RunConfig diagnosticsConfig(const std::optional<Json>& record,
                            const std::optional<std::vector<std::string>>& backends);

}  // namespace zentrik
