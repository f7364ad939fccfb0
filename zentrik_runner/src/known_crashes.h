// Combinations of runtime, device and model variant that abort the measuring process. A planned
// step that matches one is neither prepared nor attempted; its entry says "skipped" with the
// entry's reason.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "json/json.h"
#include "run/run_config.h"
#include "run/step.h"
#include "suite/suite.h"

namespace zentrik {

// The "entries" of the embedded known-crash document, parsed at every call; an empty list when
// the document or an entry is not what it should be.
std::vector<Json> loadKnownCrashes();

// The reason of the first entry that matches, "known runtime abort" for a match without a text
// reason; none without a match. `system` is the run's system facts ("os", "os_version").
std::optional<std::string> knownCrash(const Json& system, const std::string& backend,
                                      const std::string& role, const Variant& variant,
                                      const Workload& workload);

// None when the configuration re-tests known crashes; else knownCrash of the step.
std::optional<std::string> crashReason(const RunConfig& config, const Json& system,
                                       const Step& step);

}  // namespace zentrik
