// The system facts map of a run: operating system, processor, memory, power source, device model
// and the NPUs and GPUs of the machine with their drivers. Every source may fail; a fact whose
// source fails is absent. Nothing here starts a process.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/json.h"

namespace zentrik {

// Where the facts come from. thisMachine() reads the live system; tests give a fake tree as
// `root` and fixed values.
struct FactSources {
  std::string root = "/";                      // prefix of /etc, /proc, /sys and /usr paths
  std::optional<std::string> kernelRelease;    // uname's release
  std::optional<int64_t> cpuCores;             // logical processors online
  std::optional<uint64_t> totalMemoryBytes;    // total physical memory
  // The device probe's answer ({"npu", "gpu", "cs"}); none runs sysfsProbe(root).
  std::optional<Json> probe;

  static FactSources thisMachine();
};

// The facts map, keys in this order: "os" "Linux", "arch", "python" null, then the operating
// system's facts whose value is not null: "os_version", "os_build", "cpu", "cpu_cores",
// "ram_gb", "on_ac_power", "device_model", "npu", "gpu". `extra`, when given, replaces the
// operating system's facts. When those cannot be gathered (a probe answer of an unexpected
// shape), the map holds only the first three keys. Never fails.
Json collectSystem(const std::optional<Json>& extra = std::nullopt);
Json collectSystem(const FactSources& sources, const std::optional<Json>& extra = std::nullopt);

// uname's machine name of the architecture this build is for: "x86_64".
std::string archName();

// The operating system's facts, null values included. Throws TypeError for a probe answer of an
// unexpected shape.
Json osFacts(const FactSources& sources);

// The device probe over sysfs: {"npu": rows of the accelerators under /sys/class/accel with
// "DeviceName", "Manufacturer", "DriverVersion"; "gpu": rows of the PCI display devices (class
// 0x03) with "Name", "DriverVersion"; "cs": one row with the DMI "Manufacturer" and "Model", or
// none without DMI}. Names and vendors come from pci.ids when it lists the ids, else
// "PCI <vendor>:<device>" and the vendor id; driver versions from /sys/module/<module>/version,
// null when there is none.
Json sysfsProbe(const std::string& root);

// The rows under `key` of a probe answer: none for a missing key or null, the items of a list, a
// one-item list for a single object. Throws TypeError when the value or an item is not an object.
std::vector<Json> probeRows(const Json& probe, std::string_view key);

// Memory in GiB rounded to one decimal, half to even on the exact value; none for none or 0.
std::optional<double> gbOf(std::optional<uint64_t> bytes);

// Whether the machine runs on mains power, from <root>/sys/class/power_supply: a Mains or USB
// supply online gives true; else a system battery gives false; no supply at all gives true (a
// machine without a battery runs on mains). Peripheral batteries (scope "Device", such as a
// wireless mouse's) do not count. None when the folder cannot be read, when /sys is not there
// at all, or when the supplies say nothing clear (a mains supply offline without a battery).
std::optional<bool> onAcPower(const std::string& root);

// "<PRETTY_NAME of /etc/os-release, else /usr/lib/os-release> <kernel release>", either part
// alone when the other is unknown; none when both are.
std::optional<std::string> osVersion(const std::string& root,
                                     const std::optional<std::string>& kernelRelease);

// A whole number written in decimal (surrounding blanks and a sign allowed), or none.
std::optional<int64_t> wholeNumber(std::string_view text);

}  // namespace zentrik
