/*
 * Builds the JSON documents that describe the targets and the runtime's versions, and renumbers
 * card rows given as text. The document functions work on plain values, while versions_json
 * gathers those values from the live process. The registration's lists are copied under their
 * mutex by plugin_eps_snapshot, so the JSON is written without holding it. number_cards_text uses
 * the same numbering function as discovery.
 */
#include "documents.h"

#include <set>

#include <onnxruntime_cxx_api.h>

#include "card_numbering.h"
#include "discovery.h"
#include "json_writer.h"
#include "ort_env.h"
#include "target_record.h"

namespace zk {
namespace {

// Types other than GPU and NPU read as "CPU", unlike in discovery, where an unknown type yields no
// target.
const char* ep_device_type_text(int32_t type) {
  if (type == kHardwareGpu) return "GPU";
  if (type == kHardwareNpu) return "NPU";
  return "CPU";
}

// Empty fields are kept: "a,,b" split at the comma gives "a", "" and "b", and an empty text gives
// one empty part. The parts are views into text, which must outlive them.
std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (size_t at; (at = text.find(separator, start)) != std::string_view::npos; start = at + 1) {
    parts.push_back(text.substr(start, at - start));
  }
  parts.push_back(text.substr(start));
  return parts;
}

void write_plugin_eps(JsonWriter& w, const PluginEps& plugin_eps) {
  w.begin_object();
  w.key("registered");
  w.begin_array();
  for (const std::string& name : plugin_eps.registered) w.string(name);
  w.end_array();
  w.key("error");
  if (plugin_eps.errors.empty()) {
    w.null();
  } else {
    std::string joined;
    for (const std::string& error : plugin_eps.errors) {
      joined += (joined.empty() ? "" : "; ") + error;
    }
    w.string(joined);
  }
  w.end_object();
}

void write_cpu_threads(JsonWriter& w, const CpuThreads& cpu_threads) {
  w.key("threads");
  w.begin_object();
  w.key("cpus");
  w.string(cpu_list_text(cpu_threads.cpus));
  w.key("intra_op_threads");
  // A count of 0 means the runtime chooses, which the document shows as null rather than as a
  // number.
  if (cpu_threads.intra_op_threads > 0) {
    w.integer(cpu_threads.intra_op_threads);
  } else {
    w.null();
  }
  w.end_object();
}

}  // namespace

std::string targets_document(const std::vector<EpTarget>& targets, const CpuThreads& cpu_threads) {
  JsonWriter w;
  w.begin_array();
  for (const EpTarget& target : targets) {
    w.begin_object();
    write_target_head(w, target.key, target.role, target.name, target.vendor, target.precisions);
    // Targets found by provider name only have an empty kind, so they get no device entry.
    if (!target.kind.empty()) write_target_device(w, target.kind, target.model, target.id);
    w.key("options");
    w.begin_object();
    w.key("ep");
    w.string(target.ep);
    w.key("device_api");
    w.boolean(target.ep_device != nullptr);
    w.key("provider_options");
    w.begin_object();
    for (const auto& [name, value] : target.provider_options) {
      w.key(name);
      w.string(value);
    }
    w.end_object();
    // Written after the provider_options object is closed, so "threads" is its sibling inside
    // "options".
    if (target.ep == "CPUExecutionProvider") write_cpu_threads(w, cpu_threads);
    w.end_object();
    w.end_object();
  }
  w.end_array();
  return w.take();
}

PluginEps plugin_eps_snapshot(ProviderRegistration& state) {
  // The returned copies are made before the lock is released at the end of the scope.
  std::lock_guard<std::mutex> lock(state.config_mutex);
  return {state.registered_providers, state.registration_errors};
}

std::string plugin_eps_json(const PluginEps& plugin_eps) {
  if (plugin_eps.registered.empty() && plugin_eps.errors.empty()) return {};
  JsonWriter w;
  write_plugin_eps(w, plugin_eps);
  return w.take();
}

std::string versions_document(const std::string& runtime_version,
                              const std::vector<std::string>& providers,
                              const std::optional<std::vector<DeviceView>>& ep_devices,
                              const PluginEps& plugin_eps) {
  JsonWriter w;
  w.begin_object();
  w.key("onnxruntime");
  w.string(runtime_version);
  w.key("providers");
  w.begin_array();
  for (const std::string& provider : providers) w.string(provider);
  w.end_array();
  // An absent list leaves the key out, while a list with no devices still writes an empty array.
  if (ep_devices) {
    // Every EP device counts here, also those that never become targets; equal texts collapse.
    std::set<std::string> texts;
    // A CPU device without a version gives "CPUExecutionProvider:CPU:", with the last colon kept.
    // The set also sorts the texts, so the output does not depend on device order.
    for (const DeviceView& device : *ep_devices) {
      texts.insert(device.ep_name + ":" + ep_device_type_text(device.hardware_type) + ":" +
                   device.ep_version.value_or(""));
    }
    w.key("ep_devices");
    w.begin_array();
    for (const std::string& text : texts) w.string(text);
    w.end_array();
  }
  if (!plugin_eps.registered.empty() || !plugin_eps.errors.empty()) {
    w.key("plugin_eps");
    write_plugin_eps(w, plugin_eps);
  }
  w.end_object();
  return w.take();
}

std::string versions_json() {
  // Called ahead of read_ep_device_views, which would turn an Ort::Exception from the environment
  // into an absent device list; here it reaches the caller.
  ort_env();
  return versions_document(Ort::GetVersionString(), Ort::GetAvailableProviders(),
                           read_ep_device_views(), plugin_eps_snapshot(provider_registration()));
}

std::string number_cards_text(std::string_view rows) {
  std::vector<EpTarget> targets;
  std::vector<std::string_view> lines = split(rows, '\n');
  // A final newline ends the last row and does not start another, so the empty part that split
  // leaves behind it is dropped.
  if (!rows.empty() && rows.back() == '\n') lines.pop_back();
  for (std::string_view line : lines) {
    const std::vector<std::string_view> fields = split(line, '\t');
    // Rows with another number of fields, blank lines included, are skipped and produce no output
    // line.
    if (fields.size() != 6) continue;
    EpTarget target;
    target.key = fields[0];
    target.role = fields[1];
    target.ep = fields[2];
    target.id = fields[3];
    target.adapter_key = fields[4];
    target.name = fields[5];
    targets.push_back(std::move(target));
  }
  number_identical_cards(targets);
  std::string out;
  for (const EpTarget& target : targets) {
    out += target.key + "\t" + target.id + "\t" + target.name + "\n";
  }
  return out;
}

}  // namespace zk
