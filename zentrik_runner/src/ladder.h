// The precision ladder: per backend (or backend and execution provider) and target role, the
// few precisions that a default run measures on scored networks.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "json/json.h"
#include "suite/backend.h"
#include "suite/suite.h"
#include "suite/target.h"

namespace zentrik {

// The embedded ladder document {"version": 1, "about", "ladders"}, parsed once (thread-safe).
const Json& ladderDocument();

// The labels of the "<backend>/<ep>" row for the target's role, else those of the "<backend>"
// row, else none. A target without a text "ep" option matches no "<backend>/<ep>" row.
std::optional<std::vector<std::string>> ladderLabels(const Backend& backend, const Target& target);

// The variants a workload keeps under the ladder: all of them for a peak or unscored workload,
// for a pair without labels, or when none is on the ladder; else those on it, in order.
std::vector<Variant> onLadder(const Workload& workload, const Backend& backend,
                              const Target& target, const std::vector<Variant>& variants);

}  // namespace zentrik
