// The text identity of a target: short names of execution providers, keys, display names, the
// default precisions and provider options, and device and adapter identities. Pure functions of
// their inputs and of constant tables.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "device_view.h"
#include "ep_target.h"

namespace zk {

// The precisions of every role "cpu" target.
const std::vector<std::string>& cpu_precisions();

// Short name of an EP: the table value, else the name cut at "ExecutionProvider" and lowered.
std::string provider_short_name(std::string_view ep_name);

struct provider_defaults_entry {
  ProviderOptions provider_options;
  std::vector<std::string> precisions;
};

// The defaults of an EP on a role, or null when the pair has none.
const provider_defaults_entry* provider_defaults(std::string_view ep_name, std::string_view role);

// The precisions a target gets when no defaults entry exists.
std::vector<std::string> generic_precisions(std::string_view role);

// Display name of an NPU target.
std::string npu_display_name(std::string_view ep_name, std::string_view vendor);

// Display name of a target from the EP devices.
std::string device_display_name(std::string_view role, std::string_view ep_name,
                                std::string_view short_name, std::string_view vendor,
                                std::string_view model);

// Key of a target from the EP devices: the short name alone for the built-in CPU provider,
// otherwise short name, "-", role.
std::string device_target_key(std::string_view role, std::string_view ep_name,
                              std::string_view short_name);

// The identity half of fill_device_identity: the target's id and adapter key.
void fill_device_id(const DeviceView& device, EpTarget& target);

}  // namespace zk
