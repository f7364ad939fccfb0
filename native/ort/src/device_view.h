// What discovery reads about one EP device, as plain values. The views are read from ONNX
// Runtime's device list once; naming, numbering and ordering work only on these records, so they
// can be fed any device table.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

struct OrtEpDevice;

namespace zk {

// ONNX Runtime's hardware device types.
enum : int32_t { kHardwareCpu = 0, kHardwareGpu = 1, kHardwareNpu = 2 };

struct DeviceView {
  const OrtEpDevice* ep_device = nullptr;  // the runtime's handle; null in synthetic tables
  std::string ep_name;
  std::optional<std::string> ep_vendor;   // absent when the runtime gives none
  std::optional<std::string> ep_version;  // "version" of the EP metadata, absent when none
  int32_t hardware_type = kHardwareCpu;
  std::optional<std::string> hardware_vendor;
  uint32_t vendor_id = 0;  // PCI vendor id
  uint32_t device_id = 0;  // PCI device id
  // The hardware device's metadata; an absent key reads as "".
  std::map<std::string, std::string> metadata;

  std::string meta(const std::string& key) const {
    auto found = metadata.find(key);
    return found == metadata.end() ? std::string() : found->second;
  }
};

}  // namespace zk
