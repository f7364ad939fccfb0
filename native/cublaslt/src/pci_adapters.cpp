/*
 * Walks a directory of PCI devices and turns its entries into numeric records, keeping display
 * controllers. An entry passes three filters in turn: its name must parse as an address, its class
 * file must name a display controller, and its vendor and device files must be readable. Failures
 * travel as empty optionals, so a bad entry is skipped and does not stop the walk.
 */
#include "pci_adapters.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <system_error>

namespace zk {
namespace {

// Accepts one to eight digits, so the 64-bit value cannot overflow before it is compared with max.
// out is written only on success.
bool parse_hex(const std::string& text, size_t begin, size_t end, uint32_t max, uint32_t& out) {
  if (begin >= end || end - begin > 8) return false;
  uint64_t value = 0;
  for (size_t i = begin; i < end; ++i) {
    const char c = text[i];
    int digit = -1;
    if (c >= '0' && c <= '9') digit = c - '0';
    if (c >= 'a' && c <= 'f') digit = c - 'a' + 10;
    if (c >= 'A' && c <= 'F') digit = c - 'A' + 10;
    if (digit < 0) return false;
    value = value * 16 + static_cast<uint64_t>(digit);
  }
  if (value > max) return false;
  out = static_cast<uint32_t>(value);
  return true;
}

// A sysfs attribute holding one hexadecimal number ("0x030000\n").
std::optional<uint32_t> read_hex_file(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::string text;
  if (!(in >> text)) return std::nullopt;
  if (text.rfind("0x", 0) == 0 || text.rfind("0X", 0) == 0) text = text.substr(2);
  uint32_t value = 0;
  if (!parse_hex(text, 0, text.size(), 0xffffffffu, value)) return std::nullopt;
  return value;
}

}  // namespace

std::optional<PciAddress> parse_pci_address(const std::string& text) {
  const size_t dot = text.rfind('.');
  if (dot == std::string::npos) return std::nullopt;
  const size_t last_colon = text.rfind(':', dot);
  if (last_colon == std::string::npos) return std::nullopt;
  // For 0000:01:00.0 the dot is at 10, the last colon at 7 and the first at 4. With no second
  // colon the domain stays 0 and the bus starts at index 0.
  const size_t first_colon = text.rfind(':', last_colon == 0 ? 0 : last_colon - 1);
  PciAddress a;
  size_t bus_begin = 0;
  if (first_colon != std::string::npos && first_colon < last_colon) {
    if (!parse_hex(text, 0, first_colon, 0xffffffffu, a.domain)) return std::nullopt;
    bus_begin = first_colon + 1;
  }
  if (!parse_hex(text, bus_begin, last_colon, 0xff, a.bus) ||
      !parse_hex(text, last_colon + 1, dot, 0x1f, a.device) ||
      !parse_hex(text, dot + 1, text.size(), 0x7, a.function))
    return std::nullopt;
  return a;
}

std::vector<DisplayAdapter> display_adapters(const std::string& root) {
  std::vector<DisplayAdapter> adapters;
  std::error_code ec;
  // An unreadable root gives an empty list, and an error while stepping ends the walk with the
  // adapters found so far.
  for (std::filesystem::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    const std::optional<PciAddress> address = parse_pci_address(it->path().filename().string());
    if (!address) continue;
    const std::optional<uint32_t> device_class = read_hex_file(it->path() / "class");
    // A class of 0x030200 shifted right by 16 gives 0x03; the lower bytes do not matter.
    if (!device_class || (*device_class >> 16) != 0x03) continue;
    const std::optional<uint32_t> vendor = read_hex_file(it->path() / "vendor");
    const std::optional<uint32_t> device = read_hex_file(it->path() / "device");
    if (!vendor || !device) continue;
    adapters.push_back({*address, *vendor, *device});
  }
  std::sort(adapters.begin(), adapters.end(),
            [](const DisplayAdapter& a, const DisplayAdapter& b) { return a.address < b.address; });
  return adapters;
}

}  // namespace zk
