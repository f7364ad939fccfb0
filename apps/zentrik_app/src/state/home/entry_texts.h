// The texts of a result entry as it lands during a run: the title of the last-result block, the
// entry's name on the chart and the telemetry parts of its line. Pure; missing or mistyped
// members never fail, each text is formed from what is there.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "json/json.h"
#include "state/home/home_helpers.h"

namespace zentrik {

// "CPU", "GPU" or "NPU" for those roles; none for any other.
std::optional<std::string> roleLabel(const std::string& role);

// "LAST RESULT", "LAST RESULT · MEDIAN OF <n> ATTEMPTS" (a final entry of several attempts),
// "LAST RESULT · ATTEMPT <k> OF <planned>" (a provisional later attempt) or "LAST RESULT ·
// ATTEMPT 1, MORE TO COME" (a provisional first attempt).
std::string entryTitle(const Json& entry);

// True when the entry's "attempt" is an integer above 1.
bool isLaterAttempt(const Json& entry);

// The entry's workload as the chart names it: the row's label, else the workload id ("?" when
// absent); for a peak entry "Peak " and the workload without its first "peak_".
std::string entryName(const Json& entry, const std::vector<ChartRow>& rows);

// The telemetry parts of a measured entry, in order, each only when its figure is there: TOPS
// (2 decimals), the median latency (1 decimal from 10 ms, else 2), the accelerator share "% on
// <unit label>" (NPU and GPU entries only), "accuracy FAIL", the crashed attempts, and the
// fidelity ("% match" of an argmax agreement, else "cos" with 3 decimals).
std::vector<std::string> entryParts(const Json& entry, const std::string& unitLabel);

}  // namespace zentrik
