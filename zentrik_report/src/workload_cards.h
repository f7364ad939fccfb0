// The two workload sections of the report: "Peak test" (the matrix-multiply chains) and "Real
// networks" (every other workload), one card per workload with its best accepted result per
// target as a bar chart, where the work ran and a table of every measurement.
#pragma once

#include <string>
#include <vector>

#include "cells.h"
#include "json/json.h"

namespace zentrik::report {

// One bar of a workload chart.
struct ChartRow {
  std::string label;  // the target's display name as Python text
  std::string cls;    // colour class suffix
  double tops = 0;
  std::string note;
  bool off = false;  // drawn faint: most of the work ran off the accelerator
};

// The section of the peak-test entries (`peak`) or of every other entry; the empty text when no
// entry qualifies. Throws TypeError for a truthy "tops" that is not a number.
std::string workloads(const RenderContext& ctx, const Json& record, bool peak = false);

// The chart of one card; the empty text without rows.
std::string workloadChart(const std::vector<ChartRow>& rows);

}  // namespace zentrik::report
