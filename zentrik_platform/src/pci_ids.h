// Names of PCI vendors and devices from the pci.ids database, when the machine has one.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <utility>

namespace zentrik {

class PciIds {
 public:
  // Reads <root>/usr/share/misc/pci.ids, else <root>/usr/share/hwdata/pci.ids; without either
  // every lookup answers none.
  static PciIds load(const std::string& root);
  // Parses the database text: "vvvv  Vendor" lines with their tab-indented "dddd  Device" lines,
  // up to the device class section.
  static PciIds parse(const std::string& text);

  // Ids are four hexadecimal digits in lower case, as sysfs gives them without the "0x".
  std::optional<std::string> vendor(const std::string& vendorId) const;
  std::optional<std::string> device(const std::string& vendorId, const std::string& deviceId) const;

 private:
  std::map<std::string, std::string> vendors_;
  std::map<std::pair<std::string, std::string>, std::string> devices_;
};

}  // namespace zentrik
