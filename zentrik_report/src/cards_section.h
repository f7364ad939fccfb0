// The "Cards" section of the report: on a machine with several GPU or NPU cards, one card per
// card view with every card's solo peak and its share in the box run, a weak card flagged in red
// and explained in a warning line.
#pragma once

#include <string>

#include "cells.h"
#include "json/json.h"

namespace zentrik::report {

// The section; the empty text when the record has no card views.
std::string cards(const RenderContext& ctx, const Json& record);

}  // namespace zentrik::report
