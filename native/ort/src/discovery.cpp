/*
 * Turns the devices ONNX Runtime reports into the list of targets, once per TargetDiscovery
 * object. Data flows from read_ep_device_views through targets_from_device_views, which fills one
 * target per usable device and numbers identical cards at the end; provider names are the fallback
 * when that list is empty. The result is sorted and then published through an atomic flag, after
 * which readers take no lock. process_discovery holds the instance wired to the real runtime, and
 * target_list and find_target go through it.
 */
#include "discovery.h"

#include <cctype>
#include <climits>
#include <utility>

#include <onnxruntime_cxx_api.h>

#include "card_numbering.h"
#include "fallback_table.h"
#include "ort_env.h"
#include "provider_registration.h"
#include "target_naming.h"

namespace zk {
namespace {

bool skipped_ep(std::string_view ep) {
  return ep == "WebGpuExecutionProvider" || ep == "NvTensorRTRTXExecutionProvider";
}

// A null result marks a hardware type without a role; targets_from_device_views drops such
// devices.
const char* role_of_hardware(int32_t type) {
  switch (type) {
    case kHardwareCpu:
      return "cpu";
    case kHardwareGpu:
      return "gpu";
    case kHardwareNpu:
      return "npu";
    default:
      return nullptr;
  }
}

// One signal is enough: the metadata flag, the PCI vendor id, or a word in the model text. The
// word match is case-sensitive.
bool virtual_adapter(const DeviceView& device, const std::string& model) {
  if (device.meta("is_virtual") == "1") return true;
  for (uint32_t vendor : {0x1414u, 0x15ADu, 0x1AB8u, 0x1AF4u, 0x80EEu}) {
    if (device.vendor_id == vendor) return true;
  }
  for (const char* word :
       {"Parallels", "VMware", "VirtualBox", "Microsoft Basic", "Red Hat VirtIO"}) {
    if (model.find(word) != std::string::npos) return true;
  }
  return false;
}

// The leading integer of a text (white space skipped, optional sign); 0 when there is none.
long long leading_integer(const std::string& text) {
  size_t i = 0;
  while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  long long value = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    value = value > LLONG_MAX / 10 ? LLONG_MAX : value * 10 + (text[i] - '0');
  }
  return negative ? -value : value;
}

}  // namespace

void fill_device_kind(const DeviceView& device, EpTarget& target) {
  // Trailing spaces are trimmed before the text is stored, since the model also goes into the
  // display name.
  std::string model = device.meta("Description");
  while (!model.empty() && model.back() == ' ') model.pop_back();
  target.model = model;
  target.kind = target.role;
  // The role is the default kind, so a virtual adapter stays plain "gpu" whatever its metadata
  // says about being discrete.
  if (target.role != "gpu" || virtual_adapter(device, model)) return;
  const std::string discrete = device.meta("Discrete");
  const std::string memory = device.meta("DxgiVideoMemory");
  if (discrete == "1") {
    target.kind = "dgpu";
  } else if (discrete == "0") {
    target.kind = "igpu";
  } else if (!memory.empty()) {
    // Memory size decides only when "Discrete" is neither "1" nor "0". A text starting with 2048
    // gives "dgpu", one starting with 512 gives "igpu", and a text without a leading number reads
    // as 0 and gives "igpu" too.
    target.kind = leading_integer(memory) >= 2048 ? "dgpu" : "igpu";
  }
}

void fill_device_identity(const DeviceView& device, EpTarget& target) {
  fill_device_kind(device, target);
  fill_device_id(device, target);
}

std::vector<EpTarget> targets_from_device_views(const std::vector<DeviceView>& devices,
                                                const ExtraProviderOptions& extra) {
  std::vector<EpTarget> targets;
  for (const DeviceView& device : devices) {
    const char* role = role_of_hardware(device.hardware_type);
    if (role == nullptr || skipped_ep(device.ep_name)) continue;
    EpTarget target;
    const std::string short_name = provider_short_name(device.ep_name);
    target.key = device_target_key(role, device.ep_name, short_name);
    target.role = role;
    target.ep = device.ep_name;
    target.ep_device = device.ep_device;
    if (const provider_defaults_entry* defaults = provider_defaults(target.ep, target.role)) {
      target.provider_options = defaults->provider_options;
      target.precisions = defaults->precisions;
    } else {
      target.precisions = generic_precisions(target.role);
    }
    // Options registered with a provider library go after the defaults, so both stay in the list
    // even if a name repeats.
    if (target.role == "npu") {
      if (auto found = extra.find(target.ep); found != extra.end()) {
        target.provider_options.insert(target.provider_options.end(), found->second.begin(),
                                       found->second.end());
      }
    }
    // Replaces whatever precisions were set above, including those from a defaults entry.
    if (target.role == "cpu") target.precisions = cpu_precisions();
    // An empty hardware vendor counts as absent, so the EP's vendor is used instead.
    if (device.hardware_vendor && !device.hardware_vendor->empty()) {
      target.vendor = *device.hardware_vendor;
    } else if (device.ep_vendor) {
      target.vendor = *device.ep_vendor;
    }
    // Has to run before the display name is built, because it sets the model that the name takes
    // in.
    fill_device_identity(device, target);
    target.name =
        device_display_name(target.role, target.ep, short_name, target.vendor, target.model);
    targets.push_back(std::move(target));
  }
  // Needs the complete list, since identical cards can only be told apart by comparing targets
  // with each other.
  number_identical_cards(targets);
  return targets;
}

TargetDiscovery::TargetDiscovery(DiscoverySources sources) : sources_(std::move(sources)) {}

const std::vector<EpTarget>& TargetDiscovery::targets() {
  // The acquire load pairs with the release store below, so a thread that sees true also sees the
  // finished list_ and reason_. The second check under the mutex keeps a caller that waited from
  // discovering again. If discover throws, the flag stays false and the next call retries.
  if (!discovered_.load(std::memory_order_acquire)) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!discovered_.load(std::memory_order_relaxed)) {
      discover();
      discovered_.store(true, std::memory_order_release);
    }
  }
  return list_;
}

const EpTarget* TargetDiscovery::find(std::string_view key) {
  for (const EpTarget& target : targets()) {
    if (target.key == key) return &target;
  }
  return nullptr;
}

// Does not start a discovery: until one has been published it returns the empty text, and the
// acquire load keeps it from reading reason_ while that is being written.
const std::string& TargetDiscovery::reason() {
  static const std::string none;
  return discovered_.load(std::memory_order_acquire) ? reason_ : none;
}

// Runs under the mutex held by targets. Exceptions from prepare and provider_names pass to the
// caller, while a std::exception from reading the devices leads to the fallback, as do an absent
// and an empty device list. The members are assigned only at the end, so a failed run leaves no
// partial list.
void TargetDiscovery::discover() {
  sources_.prepare();
  std::vector<EpTarget> list;
  try {
    if (auto devices = sources_.ep_devices()) {
      list = targets_from_device_views(*devices, sources_.extra_options());
    }
  } catch (const std::exception&) {
    list.clear();  // a partial list is never published; the fallback takes over
  }
  if (list.empty()) list = targets_from_provider_names(sources_.provider_names());
  sort_targets(list);
  list_ = std::move(list);
  reason_ = list_.empty() ? "no ONNX Runtime execution providers found" : "";
}

std::optional<std::vector<DeviceView>> read_ep_device_views() {
  std::vector<Ort::ConstEpDevice> devices;
  try {
    // Only an Ort::Exception from this step becomes an absent result; errors from reading the
    // single devices below go to the caller.
    devices = ort_env().GetEpDevices();
  } catch (const Ort::Exception&) {
    return std::nullopt;
  }
  std::vector<DeviceView> views;
  views.reserve(devices.size());
  for (const Ort::ConstEpDevice& device : devices) {
    DeviceView view;
    view.ep_device = device;
    // The runtime's texts may be null, and a std::string must not be assigned a null pointer; the
    // optional fields then stay absent.
    if (const char* name = device.EpName()) view.ep_name = name;
    if (const char* vendor = device.EpVendor()) view.ep_vendor = vendor;
    if (Ort::ConstKeyValuePairs ep_metadata = device.EpMetadata()) {
      if (const char* version = ep_metadata.GetValue("version")) view.ep_version = version;
    }
    Ort::ConstHardwareDevice hardware = device.Device();
    view.hardware_type = static_cast<int32_t>(hardware.Type());
    if (const char* vendor = hardware.Vendor()) view.hardware_vendor = vendor;
    view.vendor_id = hardware.VendorId();
    view.device_id = hardware.DeviceId();
    if (Ort::ConstKeyValuePairs metadata = hardware.Metadata()) {
      for (auto& [key, value] : metadata.GetKeyValuePairs()) view.metadata[key] = value;
    }
    views.push_back(std::move(view));
  }
  return views;
}

TargetDiscovery& process_discovery() {
  // A function-local static is built on first use, and by one thread only. The sources are merely
  // stored here; they run when targets is first called.
  static TargetDiscovery discovery({
      [] {
        ort_env();
        register_plugin_providers();
      },
      read_ep_device_views,
      [] { return Ort::GetAvailableProviders(); },
      [] { return registered_extra_options(); },
  });
  return discovery;
}

const std::vector<EpTarget>& target_list() {
  return process_discovery().targets();
}

const EpTarget* find_target(std::string_view key) {
  return process_discovery().find(key);
}

}  // namespace zk
