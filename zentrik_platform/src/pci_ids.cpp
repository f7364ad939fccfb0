/*
 * Builds two in-memory maps from the pci.ids text: vendor names by id, and device names by the
 * pair of vendor and device id. Loading parses the first of two known paths that can be read. The
 * parser goes line by line and remembers the current vendor, because a device line has meaning
 * only under its vendor line.
 */
#include "pci_ids.h"

#include <algorithm>
#include <cctype>
#include <sstream>

#include "root_files.h"

namespace zentrik {
namespace {

// "<4 hex digits><blanks><name>" → (lowercase id, name), or none.
std::optional<std::pair<std::string, std::string>> idLine(std::string_view line) {
  // Four digits, one blank and a one-letter name make six characters, so the fixed positions read
  // below exist.
  if (line.size() < 6) return std::nullopt;
  std::string id(line.substr(0, 4));
  if (!std::all_of(id.begin(), id.end(), [](unsigned char c) { return std::isxdigit(c); }))
    return std::nullopt;
  if (line[4] != ' ' && line[4] != '\t') return std::nullopt;
  std::transform(id.begin(), id.end(), id.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  std::string name = trimBlanks(line.substr(4));
  if (name.empty()) return std::nullopt;
  return std::make_pair(id, name);
}

}  // namespace

PciIds PciIds::load(const std::string& root) {
  for (const char* file : {"/usr/share/misc/pci.ids", "/usr/share/hwdata/pci.ids"}) {
    // readTextFile cuts at its limit without reporting it, so the default of 1 MiB would silently
    // lose the end of a larger database.
    if (auto text = readTextFile(underRoot(root, file), 64 << 20)) return parse(*text);
  }
  return PciIds{};
}

PciIds PciIds::parse(const std::string& text) {
  PciIds ids;
  std::istringstream lines(text);
  std::string line;
  std::optional<std::string> vendor;
  while (std::getline(lines, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty() || line[0] == '#') continue;
    if (line.rfind("C ", 0) == 0) break;  // the device classes follow; no more vendors
    if (line[0] == '\t') {
      if (line.size() > 1 && line[1] == '\t') continue;  // subsystems
      if (!vendor) continue;
      if (auto device = idLine(std::string_view(line).substr(1)))
        ids.devices_.emplace(std::make_pair(*vendor, device->first), device->second);
      continue;
    }
    // Cleared first, so devices below a malformed vendor line are dropped instead of being filed
    // under the previous vendor.
    vendor.reset();
    if (auto entry = idLine(line)) {
      vendor = entry->first;
      ids.vendors_.emplace(entry->first, entry->second);
    }
  }
  return ids;
}

std::optional<std::string> PciIds::vendor(const std::string& vendorId) const {
  auto it = vendors_.find(vendorId);
  if (it == vendors_.end()) return std::nullopt;
  return it->second;
}

std::optional<std::string> PciIds::device(const std::string& vendorId,
                                          const std::string& deviceId) const {
  auto it = devices_.find({vendorId, deviceId});
  if (it == devices_.end()) return std::nullopt;
  return it->second;
}

}  // namespace zentrik
