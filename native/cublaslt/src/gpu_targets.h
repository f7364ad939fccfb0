// The NVIDIA GPUs this library offers as targets: found through the driver, identified as PCI
// display adapters (or by the test library's identity hook), named and described once per process.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "nvidia_api.h"

namespace zk {

struct GpuTarget {
  std::string key = "gpu";
  std::string name;
  std::string kind = "dgpu";
  std::string model;
  std::string id;
  std::string adapter_key;
  std::string uuid_hex;
  int32_t ordinal = 0;
  int32_t cc_major = 0;
  int32_t cc_minor = 0;
  int32_t pci_device_id = 0;
  std::vector<std::string> precisions;
};

// The folder that holds the PCI devices of this machine.
inline constexpr const char* kPciDevicesRoot = "/sys/bus/pci/devices";

// The process's target list, built at the first call under the enumeration lock and never
// changed afterwards; empty for good when the driver does not load or nothing is identified.
const std::vector<GpuTarget>& enumerate_gpu_targets();

// The list as the first call builds it, for any driver table, test library and PCI tree.
std::vector<GpuTarget> build_gpu_targets(const CudaDriverApi& driver, bool use_fake_identity,
                                         const std::string& pci_root);

// Sets model, adapter_key and pci_device_id of `target` for `device`; false when the device
// cannot be identified. With `use_fake_identity` the test library's zkfake_identity decides;
// otherwise the device's PCI bus id must name a display adapter of vendor 0x10de under
// `pci_root`, whose place among the display adapters in bus-id order gives the adapter key.
bool identify_adapter(const CudaDriverApi& driver, CUdevice device, GpuTarget& target,
                      bool use_fake_identity, const std::string& pci_root);

// The precisions a device of this compute capability offers, in their fixed order.
std::vector<std::string> precisions_for(int32_t cc_major, int32_t cc_minor);

// Makes keys unique and numbers cards that share a PCI id (in key, name and id).
void disambiguate_targets(std::vector<GpuTarget>& targets);

}  // namespace zk
