// Five sections of the report: Processors, Large-batch peak, the NPU diagnostics ("NPU under real
// conditions"), Run time with Where the time went, and System with Methodology. Each returns its
// HTML, or the empty text when it has nothing to show.
#pragma once

#include <string>
#include <vector>

#include "cells.h"
#include "json/json.h"

namespace zentrik::report {

// One diagnostic column: the stats key, its label, how a value shows, and the legend text.
struct DiagColumn {
  std::string key;
  std::string label;
  std::string (*format)(double value);
  std::string legend;
  bool probe;  // measured by the probes, which a scored run leaves out
};

// The sixteen columns in their order.
const std::vector<DiagColumn>& diag();

std::string unitsTable(const RenderContext& ctx, const Json& record);
std::string largePeak(const RenderContext& ctx, const Json& record);
std::string diagnostics(const Json& record);
// The hint that the probes are a run of their own; empty unless the run left the probes out and
// none of `columns` is a probe column.
std::string probesElsewhere(const Json& record, const std::vector<const DiagColumn*>& columns);
std::string runTime(const Json& record);
std::string system(const Json& record);

}  // namespace zentrik::report
