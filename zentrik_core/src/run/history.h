// The run history: one summary map per saved benchmark run, oldest first, in
// <data>/history_v2.json. Each summary's "path" is the full path of that run's result file.
#pragma once

#include <string>

#include "json/json.h"

namespace zentrik {

// The history file of a data folder.
std::string historyPath(const std::string& dataDir);

// The summaries in file order. Never fails: a missing, unreadable or malformed file, or a top
// level that is not a list, gives an empty list; items that are not maps, or whose "npu", "gpu"
// or "cpu" is present and neither null nor a finite number, are left out.
Json loadHistory(const std::string& dataDir);

// The history summary of a record saved at `path`: "id", "comparable", "pack_verified",
// "stable", "created", "score_version", "chip", "quick", "score", "score_role", "score_target",
// "score_tier" (only when the headline has one), "score_precision", "npu_peak", "gpu_peak",
// "cpu_peak", "npu", "gpu", "cpu", "targets" (target id -> its peak tops) and "path". Missing
// members read as null and missing or null maps as empty maps; a member that must be a map
// ("scores", "system", "config" and the parts of "scores" read here) but holds another value
// throws TypeError.
Json summarize(const Json& record, const std::string& path);

// Appends the summary (cleaned) to the history of the data folder, keeping the newest 200, and
// writes the file atomically; returns the list written. Malformed items that loadHistory leaves
// out are gone from the file after this write. A history that is there but does not read as a
// list (cut short, garbled, a folder) is first kept aside, renamed beside it to
// "history_v2.json.unreadable-<YYYYMMDD-HHMMSS>", so its runs are not lost to the new list. A
// failed write, or a history that cannot be kept aside, throws FileSystemError.
Json appendHistory(const Json& summary, const std::string& dataDir);

}  // namespace zentrik
