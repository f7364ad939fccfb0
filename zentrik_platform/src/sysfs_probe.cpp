// The device probe over sysfs. It answers in the shape of a device query, {"npu", "gpu", "cs"}
// lists of rows, so that the facts are built from it the same way whatever asked the devices.
#include <algorithm>
#include <cctype>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "pci_ids.h"
#include "root_files.h"
#include "sysinfo.h"

namespace fs = std::filesystem;

namespace zentrik {
namespace {

struct PciDevice {
  std::string vendorId;
  std::string deviceId;
  Json driverVersion;  // text or null
};

// "0x10DE\n" → "10de".
std::optional<std::string> pciId(const fs::path& file) {
  auto text = readTrimmed(file.string());
  if (!text) return std::nullopt;
  std::string id = *text;
  if (id.rfind("0x", 0) == 0 || id.rfind("0X", 0) == 0) id.erase(0, 2);
  // Shorter ids are accepted and padded below, so "0x8" becomes "0008", the four-digit form that
  // the PciIds keys use.
  if (id.empty() || id.size() > 4 ||
      !std::all_of(id.begin(), id.end(), [](unsigned char c) { return std::isxdigit(c); }))
    return std::nullopt;
  std::transform(id.begin(), id.end(), id.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return std::string(4 - id.size(), '0') + id;
}

// The last part of the link's target, so "../../bus/pci/drivers/foo" gives "foo". The link is read
// and not followed, so the target need not exist; a plain file or a missing path gives none.
std::optional<std::string> linkName(const fs::path& link) {
  std::error_code ec;
  fs::path target = fs::read_symlink(link, ec);
  if (ec || target.filename().empty()) return std::nullopt;
  return target.filename().string();
}

// The version of the module behind the device's driver, null when the module states none (most
// in-tree modules do not).
Json driverVersionOf(const fs::path& device, const std::string& root) {
  auto driver = linkName(device / "driver");
  if (!driver) return nullptr;
  // A driver and its module can have different names, and /sys/module is keyed by the module. The
  // driver's own name is tried when there is no module link.
  std::string module = linkName(device / "driver" / "module").value_or(*driver);
  auto version = readTrimmed(underRoot(root, "/sys/module/" + module + "/version"));
  if (!version || version->empty()) return nullptr;
  return *version;
}

std::optional<PciDevice> pciDevice(const fs::path& dir, const std::string& root) {
  auto vendor = pciId(dir / "vendor");
  auto device = pciId(dir / "device");
  // Both ids are required, since they form the lookup key and the fallback name. An accelerator
  // node without PCI id files is therefore skipped by npuRows.
  if (!vendor || !device) return std::nullopt;
  return PciDevice{*vendor, *device, driverVersionOf(dir, root)};
}

std::vector<fs::path> sortedEntries(const fs::path& dir) {
  std::vector<fs::path> entries;
  std::error_code ec;
  // With the error code forms a missing or unreadable folder gives an empty list instead of an
  // exception, so a machine without accelerators simply has no rows.
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
    entries.push_back(it->path());
  // Directory order is unspecified; sorting keeps the rows in the same order from run to run.
  std::sort(entries.begin(), entries.end());
  return entries;
}

std::string fallbackName(const PciDevice& device) {
  return "PCI " + device.vendorId + ":" + device.deviceId;
}

Json npuRows(const std::string& root, const PciIds& ids) {
  Json rows = Json::array();
  for (const fs::path& node : sortedEntries(underRoot(root, "/sys/class/accel"))) {
    // The "device" entry of a class node leads to the folder of the underlying device, where the
    // id files and the driver link are.
    auto device = pciDevice(node / "device", root);
    if (!device) continue;
    Json row = Json::object();
    row["DeviceName"] = ids.device(device->vendorId, device->deviceId).value_or(fallbackName(*device));
    row["Manufacturer"] = ids.vendor(device->vendorId).value_or(device->vendorId);
    row["DriverVersion"] = device->driverVersion;
    rows.push_back(std::move(row));
  }
  return rows;
}

bool isDisplayDevice(const fs::path& dir) {
  auto text = readTrimmed((dir / "class").string());
  if (!text) return false;
  try {
    size_t used = 0;
    unsigned long cls = std::stoul(*text, &used, 16);
    // The class value holds base class, subclass and interface, one byte each. "0x030200" shifted
    // right by 16 gives 0x03, so every display subclass matches, not just VGA. Comparing the used
    // length rejects text with anything after the number.
    return used == text->size() && (cls >> 16) == 0x03;
  } catch (const std::exception&) {
    // std::stoul throws when there are no digits or the value overflows; such a device does not
    // count as a display.
    return false;
  }
}

Json gpuRows(const std::string& root, const PciIds& ids) {
  Json rows = Json::array();
  for (const fs::path& dir : sortedEntries(underRoot(root, "/sys/bus/pci/devices"))) {
    if (!isDisplayDevice(dir)) continue;
    auto device = pciDevice(dir, root);
    if (!device) continue;
    // The row has no vendor of its own, so a listed name carries the vendor in front, as lspci
    // shows it.
    auto name = ids.device(device->vendorId, device->deviceId);
    auto vendor = ids.vendor(device->vendorId);
    Json row = Json::object();
    // An unlisted device is named by its ids alone, such as "PCI 10de:1234", even when its vendor
    // is listed.
    row["Name"] = name ? (vendor ? *vendor + " " + *name : *name) : fallbackName(*device);
    row["DriverVersion"] = device->driverVersion;
    rows.push_back(std::move(row));
  }
  return rows;
}

Json computerSystemRows(const std::string& root) {
  Json rows = Json::array();
  const std::string dmi = underRoot(root, "/sys/class/dmi/id");
  std::error_code ec;
  // No folder means no row, and osFacts then leaves "device_model" out. A folder with unreadable
  // files still gives a row, with null values.
  if (!fs::is_directory(dmi, ec)) return rows;
  Json row = Json::object();
  auto text = [](const std::optional<std::string>& value) -> Json {
    if (!value) return nullptr;
    return *value;
  };
  row["Manufacturer"] = text(readTrimmed(dmi + "/sys_vendor"));
  row["Model"] = text(readTrimmed(dmi + "/product_name"));
  rows.push_back(std::move(row));
  return rows;
}

}  // namespace

Json sysfsProbe(const std::string& root) {
  // The database is loaded once here and shared by both row builders, as parsing it is the costly
  // part.
  const PciIds ids = PciIds::load(root);
  Json probe = Json::object();
  probe["npu"] = npuRows(root, ids);
  probe["gpu"] = gpuRows(root, ids);
  probe["cs"] = computerSystemRows(root);
  return probe;
}

}  // namespace zentrik
