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

// The "entries" of a known-crash document: a list of maps whose "backend" and "role" are texts,
// whose "os" is a text and whose "os_version_prefix", "weights", "act", "workloads" and
// "recipe_contains" are lists of texts where present. An empty list when the text does not parse
// or anything in it has another type.
std::vector<Json> knownCrashesFrom(const std::string& document);

// knownCrashesFrom of the embedded document, parsed at every call.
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
