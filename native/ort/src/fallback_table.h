// The fixed table of known execution providers offered when the device interface yields nothing,
// and the order every target list is put into.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "ep_target.h"

namespace zk {

struct known_provider_row {
  std::string ep;
  std::string role;
  std::string key;
  std::string name;
  ProviderOptions provider_options;
  std::vector<std::string> precisions;
};

// The eight rows, in their fixed order.
const std::vector<known_provider_row>& known_provider_table();

// The fallback list for the execution providers built into the runtime (`available`): always
// the CPU target, then one target per table row whose EP is available. Never empty, not numbered.
std::vector<EpTarget> targets_from_provider_names(const std::vector<std::string>& available);

// Sort key of a target: "cpu" 0, "gpu" 1, any other role 2.
int role_rank(std::string_view role);

// Target order: a stable sort by role rank.
void sort_targets(std::vector<EpTarget>& targets);

}  // namespace zk
