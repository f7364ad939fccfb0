// The report sections that show the run's scores per engine: "Engines" (peak, delivered and
// high-accuracy scores, stability, accelerator share and network coverage of each target), "Best
// engine per workload" and "Precision profile".
#pragma once

#include <string>

#include "cells.h"
#include "json/json.h"

namespace zentrik::report {

// The Engines section followed by bestEngineAndProfile; the empty text when the scores have no
// targets. Throws TypeError for a peak, delivered or high-accuracy "tops" that is not a number.
std::string targetsTable(const RenderContext& ctx, const Json& record);

// The Best engine per workload section (when "best_engine" is not empty), then the Precision
// profile section (when it has a row).
std::string bestEngineAndProfile(const RenderContext& ctx, const Json& record);

// One delivered or high-accuracy score: its TOPS, or faint with an asterisk when partial.
std::string subCell(const Json& score);

}  // namespace zentrik::report
