// The small pure functions that turn plan steps and names into what the home screen shows: the
// chart's rows and units, candidate texts of a line that may not fit, short target names and
// short dates.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "json/json.h"
#include "suite/engines.h"

namespace zentrik {

// One row of the live chart: "peak" or a workload id, and its label.
struct ChartRow {
  std::string key;
  std::string label;
  bool operator==(const ChartRow&) const = default;
};

// The chart rows of a plan (a list of step maps): first ("peak", "Peak (matrix)") when any step
// is a peak step, then one row per workload in plan order, labelled with the step's display
// name ("workload_name") when it is a text, else with the workload id.
std::vector<ChartRow> rowsFromSteps(const Json& steps);

// The units of a plan with identical cards grouped; CPU, GPU and NPU (no models) when the plan
// has none.
std::vector<Unit> unitsFromSteps(const Json& steps);

// The CPU, GPU and NPU units the home screen shows before any plan is known.
std::vector<Unit> defaultUnits();

// For n from the number of segments down to 1: head, two blanks and the first n segments joined
// with "  ·  ". The head alone when there are no segments.
std::vector<std::string> segmentCandidates(const std::string& head,
                                           const std::vector<std::string>& segments);

// (full, short) forms of a target name: the name cut before its first " (" and trimmed, and,
// after a vendor prefix ("Apple ", "Qualcomm ", "Intel ", "AMD ", "NVIDIA ") followed by more
// than three characters, the short model of the rest. Both forms are the full one otherwise.
std::pair<std::string, std::string> shortTargetName(const std::string& name);

// "Mar 07" from any value whose text form begins with a date YYYY-MM-DD; the empty text for
// anything else (a shorter text, a date that does not exist, a value that is not a text).
std::string shortDate(const Json& value);

}  // namespace zentrik
