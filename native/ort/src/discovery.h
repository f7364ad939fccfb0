// Discovery: the process-wide target list, built once from the EP devices that ONNX Runtime
// reports (after the provider libraries were registered), with the fallback table when the
// device interface yields nothing, and put into target order.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "device_view.h"
#include "ep_target.h"

namespace zk {

// Kind and model of a device (the other half of fill_device_identity is fill_device_id).
void fill_device_kind(const DeviceView& device, EpTarget& target);

// id, adapter key, kind and model of a target from its hardware device.
void fill_device_identity(const DeviceView& device, EpTarget& target);

// One target per usable EP device, in the devices' order, then card numbering. `extra` holds
// the options of registered provider libraries, appended to their npu targets.
std::vector<EpTarget> targets_from_device_views(const std::vector<DeviceView>& devices,
                                                const ExtraProviderOptions& extra);

// Where a discovery gets its facts from. The process's own sources talk to ONNX Runtime; a
// discovery built on other sources sees whatever machine they describe.
struct DiscoverySources {
  // Creates the environment and registers the provider libraries; throws when that fails.
  std::function<void()> prepare;
  // The EP devices, or nothing when the runtime reports an error listing them.
  std::function<std::optional<std::vector<DeviceView>>()> ep_devices;
  // The execution providers built into the runtime; throws on a runtime error.
  std::function<std::vector<std::string>()> provider_names;
  // Options of registered provider libraries, read after `prepare`.
  std::function<ExtraProviderOptions()> extra_options;
};

// The one-time discovery. The first caller discovers while concurrent first callers wait; a
// discovery that throws leaves nothing behind and the next caller discovers again. Once
// published, the list and every target in it stay unchanged for the life of the object.
class TargetDiscovery {
 public:
  explicit TargetDiscovery(DiscoverySources sources);

  // The target list; throws what a failed discovery throws.
  const std::vector<EpTarget>& targets();
  // The target whose key equals `key` byte for byte, or null. Discovers first.
  const EpTarget* find(std::string_view key);
  // "no ONNX Runtime execution providers found" after a discovery that published no target.
  const std::string& reason();

 private:
  void discover();

  DiscoverySources sources_;
  std::mutex mutex_;
  std::atomic<bool> discovered_{false};
  std::vector<EpTarget> list_;
  std::string reason_;
};

// The EP devices of the process environment as views, or nothing when the runtime reports an
// error listing them.
std::optional<std::vector<DeviceView>> read_ep_device_views();

// The process's own discovery, over ONNX Runtime and the provider-library registration.
TargetDiscovery& process_discovery();

// Shorthands for the process's own discovery.
const std::vector<EpTarget>& target_list();
const EpTarget* find_target(std::string_view key);

}  // namespace zk
