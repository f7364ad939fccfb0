// What one measured entry's stats show in a workload card: where its operators ran (a strip of
// coloured segments in execution order with the accelerator share, the device handoffs, the
// source of the figures and the operators that fell back to the CPU), and how closely its
// outputs agreed with the reference.
#pragma once

#include <string>

#include "json/json.h"

namespace zentrik::report {

// The strip of a placement map; the empty text when its "segments" is not a non-empty list.
// Throws TypeError for a "share" that is present but not a number.
std::string placementStrip(const Json& placement);

// The Agreement cell of a stats map: one span with the text and a tooltip. Throws TypeError
// when a metric that must be a number is not one.
std::string fidelityCell(const Json& stats);

}  // namespace zentrik::report
