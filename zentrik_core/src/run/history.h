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

}  // namespace zentrik
