// PCI display adapters as sysfs shows them under /sys/bus/pci/devices.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace zk {

// A PCI address: domain, bus, device and function.
struct PciAddress {
  uint32_t domain = 0;
  uint32_t bus = 0;
  uint32_t device = 0;
  uint32_t function = 0;
  auto operator<=>(const PciAddress&) const = default;
};

struct DisplayAdapter {
  PciAddress address;
  uint32_t vendor = 0;
  uint32_t device_id = 0;
};

// Reads "[domain:]bus:device.function" in hexadecimal, as the driver and sysfs write it; none for
// any other text.
std::optional<PciAddress> parse_pci_address(const std::string& text);

// The devices of class 0x03xxxx (display controllers) under `root`, in bus-id order. Entries
// whose name is not a PCI address or whose files cannot be read are left out.
std::vector<DisplayAdapter> display_adapters(const std::string& root);

}  // namespace zk
