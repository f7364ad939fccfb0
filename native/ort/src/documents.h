// The targets and versions documents, and the numbering of card rows given as text.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config.h"
#include "cpu_threads.h"
#include "device_view.h"
#include "ep_target.h"

namespace zk {

// One object per target, in list order: key, role, name, vendor, precisions, the device (only
// when its kind is known) and the options handed back at every open. The options of a target on
// the runtime's CPU provider end with "threads", what its sessions run on: {"cpus": the CPUs of
// the process's mask as text ("8-14"), "intra_op_threads": the count the library sets, null for
// the runtime's own}.
std::string targets_document(const std::vector<EpTarget>& targets, const CpuThreads& cpu_threads);

// What the registration reports: the names registered and the errors, in order.
struct PluginEps {
  std::vector<std::string> registered;
  std::vector<std::string> errors;
};

// The registration's lists, read under its mutex so that a registration running meanwhile is
// never seen half done.
PluginEps plugin_eps_snapshot(ProviderRegistration& state);

// The "plugin_eps" object, or "" when nothing was registered and nothing failed.
std::string plugin_eps_json(const PluginEps& plugin_eps);

// The versions document from its facts: "ep_devices" left out when `ep_devices` is absent (the
// runtime could not list them), "plugin_eps" when the registration reported nothing.
std::string versions_document(const std::string& runtime_version,
                              const std::vector<std::string>& providers,
                              const std::optional<std::vector<DeviceView>>& ep_devices,
                              const PluginEps& plugin_eps);

// The versions document of the process. Uses the environment but runs neither discovery nor
// the registration: it reports what has been registered so far.
std::string versions_json();

// zk_ort_number_cards: rows of six tab-separated fields (key, role, EP, id, adapter key, name),
// one per line, numbered like discovered cards; out one line "key\tid\tname\n" per row.
std::string number_cards_text(std::string_view rows);

}  // namespace zk
