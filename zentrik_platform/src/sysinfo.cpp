/*
 * Gathers the facts about the machine and merges them into one map. FactSources carries the
 * inputs, so the same code serves the live system and a fake tree. osFacts combines those inputs
 * with text files below the root and the rows of the device probe, and collectSystem drops the
 * null results and absorbs a probe answer of the wrong shape. The small readers report an unknown
 * value as none, which osFacts writes as null.
 */
#include "sysinfo.h"

#include <filesystem>
#include <sstream>

#include <sys/sysinfo.h>
#include <sys/utsname.h>
#include <unistd.h>

#include "arrays/stats.h"
#include "base/errors.h"
#include "root_files.h"

namespace fs = std::filesystem;

namespace zentrik {
namespace {

Json orNull(const std::optional<std::string>& value) {
  if (!value) return nullptr;
  return *value;
}

// The value of one os-release assignment: quotes removed, backslash escapes undone.
std::string osReleaseValue(std::string_view raw) {
  std::string value = trimBlanks(raw);
  // Unquoted text, or text whose first and last characters differ, is returned as it stands.
  if (value.size() < 2 || (value.front() != '"' && value.front() != '\'') ||
      value.back() != value.front())
    return value;
  const char quote = value.front();
  std::string out;
  for (size_t i = 1; i + 1 < value.size(); ++i) {
    // Only double quotes have escapes here. The bound keeps a backslash just before the closing
    // quote as a plain character, so the skip never lands on that quote.
    if (quote == '"' && value[i] == '\\' && i + 2 < value.size()) ++i;
    out.push_back(value[i]);
  }
  return out;
}

std::optional<std::string> prettyName(const std::string& root) {
  for (const char* file : {"/etc/os-release", "/usr/lib/os-release"}) {
    auto text = readTextFile(underRoot(root, file));
    if (!text) continue;
    std::istringstream lines(*text);
    std::string line;
    while (std::getline(lines, line)) {
      if (line.rfind("PRETTY_NAME=", 0) != 0) continue;
      // 12 is the length of "PRETTY_NAME=".
      std::string name = osReleaseValue(std::string_view(line).substr(12));
      if (!name.empty()) return name;
    }
    return std::nullopt;  // the first file that exists is the one that counts
  }
  return std::nullopt;
}

std::optional<std::string> cpuModel(const std::string& root) {
  auto text = readTextFile(underRoot(root, "/proc/cpuinfo"));
  if (!text) return std::nullopt;
  std::istringstream lines(*text);
  std::string line;
  while (std::getline(lines, line)) {
    size_t colon = line.find(':');
    // The kernel pads the key with tabs before the colon, so it is trimmed before comparing. The
    // first "model name" line decides for all processors.
    if (colon == std::string::npos || trimBlanks(line.substr(0, colon)) != "model name") continue;
    std::string model = trimBlanks(std::string_view(line).substr(colon + 1));
    if (model.empty()) return std::nullopt;
    return model;
  }
  return std::nullopt;
}

// Treats a null value like a missing key, so one pointer test covers both; memberOrNull turns both
// into a null value instead.
const Json* member(const Json& row, std::string_view key) {
  const Json* value = find(row, key);
  return value != nullptr && !value->is_null() ? value : nullptr;
}

Json memberOrNull(const Json& row, std::string_view key) {
  const Json* value = find(row, key);
  return value != nullptr ? *value : Json(nullptr);
}

}  // namespace

// A call that fails leaves its field unset, and the fact built from it becomes null.
FactSources FactSources::thisMachine() {
  FactSources sources;
  struct utsname names {};
  if (uname(&names) == 0) sources.kernelRelease = std::string(names.release);
  long cores = sysconf(_SC_NPROCESSORS_ONLN);
  if (cores > 0) sources.cpuCores = cores;
  struct sysinfo info {};
  // totalram counts units of mem_unit bytes, so the product is the size in bytes.
  if (sysinfo(&info) == 0)
    sources.totalMemoryBytes = static_cast<uint64_t>(info.totalram) * info.mem_unit;
  return sources;
}

std::string archName() {
#if defined(__x86_64__)
  return "x86_64";
#elif defined(__aarch64__)
  return "aarch64";
#else
#error "archName() knows x86_64 and aarch64 builds"
#endif
}

std::optional<int64_t> wholeNumber(std::string_view text) {
  std::string digits = trimBlanks(text);
  size_t start = (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) ? 1 : 0;
  // Rejects empty text and a lone sign, then anything with a character other than a digit after
  // the sign.
  if (digits.size() == start ||
      digits.find_first_not_of("0123456789", start) != std::string::npos)
    return std::nullopt;
  try {
    return std::stoll(digits);
  } catch (const std::out_of_range&) {
    // Digits alone can still exceed 64 bits; such a number is none.
    return std::nullopt;
  }
}

std::optional<double> gbOf(std::optional<uint64_t> bytes) {
  if (!bytes || *bytes == 0) return std::nullopt;
  // The divisor is 1024 cubed: 16500000000 bytes is about 15.37 and gives 15.4.
  return pyRound(1, static_cast<double>(*bytes) / 1073741824.0);
}

std::optional<bool> onAcPower(const std::string& root) {
  std::error_code ec;
  if (!fs::is_directory(underRoot(root, "/sys/class"), ec)) return std::nullopt;
  const fs::path supplies = underRoot(root, "/sys/class/power_supply");
  // A missing folder is not an error for exists(), so it means no supplies and mains power; a real
  // error leaves the answer unknown.
  if (!fs::exists(supplies, ec)) return ec ? std::nullopt : std::optional<bool>(true);

  bool battery = false;
  bool unclear = false;
  fs::directory_iterator it(supplies, ec);
  if (ec) return std::nullopt;
  for (fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) return std::nullopt;
    const std::string dir = it->path().string();
    if (readTrimmed(dir + "/scope") == "Device") continue;
    auto type = readTrimmed(dir + "/type");
    if (type == "Mains" || type == "USB") {
      // One online supply settles the answer, whatever batteries are listed before or after it.
      if (readTrimmed(dir + "/online") == "1") return true;
      unclear = true;
    } else if (type == "Battery") {
      // A battery without a readable "present" file counts as fitted; only an explicit "0" rules
      // it out.
      if (readTrimmed(dir + "/present") != "0") battery = true;
    } else {
      unclear = true;
    }
  }
  // Tested before unclear: a laptop on battery lists an offline mains supply as well, and must
  // give false, not none.
  if (battery) return false;
  if (unclear) return std::nullopt;
  return true;
}

std::optional<std::string> osVersion(const std::string& root,
                                     const std::optional<std::string>& kernelRelease) {
  auto name = prettyName(root);
  if (name && kernelRelease) return *name + " " + *kernelRelease;
  if (name) return name;
  return kernelRelease;
}

std::vector<Json> probeRows(const Json& probe, std::string_view key) {
  const Json* value = find(probe, key);
  if (value == nullptr || value->is_null()) return {};
  if (value->is_object()) return {*value};
  if (!value->is_array())
    throw TypeError("device probe: \"" + std::string(key) + "\" is neither a list nor a row");
  std::vector<Json> rows;
  for (const Json& row : *value) {
    if (!row.is_object())
      throw TypeError("device probe: a row of \"" + std::string(key) + "\" is not an object");
    rows.push_back(row);
  }
  return rows;
}

Json osFacts(const FactSources& sources) {
  Json facts = Json::object();
  facts["os_version"] = orNull(osVersion(sources.root, sources.kernelRelease));
  // A release such as "6.8.0-45" is not a whole number, so "os_build" is null for it; "26100"
  // would give 26100.
  std::optional<int64_t> build =
      sources.kernelRelease ? wholeNumber(*sources.kernelRelease) : std::nullopt;
  facts["os_build"] = build ? Json(*build) : Json(nullptr);
  facts["cpu"] = orNull(cpuModel(sources.root));
  facts["cpu_cores"] = sources.cpuCores ? Json(*sources.cpuCores) : Json(nullptr);
  auto gb = gbOf(sources.totalMemoryBytes);
  facts["ram_gb"] = gb ? Json(*gb) : Json(nullptr);
  auto power = onAcPower(sources.root);
  facts["on_ac_power"] = power ? Json(*power) : Json(nullptr);

  // A given answer replaces the sysfs scan entirely, which lets tests supply rows of any shape.
  const Json probe = sources.probe ? *sources.probe : sysfsProbe(sources.root);

  std::vector<Json> cs = probeRows(probe, "cs");
  // Only the first row is used. "Acme" and "X1" give "Acme X1"; if one is missing, empty or not
  // text, the other stands alone.
  if (!cs.empty()) {
    std::string model;
    for (const char* key : {"Manufacturer", "Model"}) {
      const Json* value = find(cs.front(), key);
      if (value == nullptr || !value->is_string() || value->get_ref<const std::string&>().empty())
        continue;
      if (!model.empty()) model += " ";
      model += value->get<std::string>();
    }
    facts["device_model"] = model.empty() ? Json(nullptr) : Json(model);
  }

  Json npus = Json::array();
  for (const Json& row : probeRows(probe, "npu")) {
    // A device without a name is dropped, while a missing vendor or driver version is kept as null
    // inside the row.
    if (member(row, "DeviceName") == nullptr) continue;
    Json npu = Json::object();
    npu["name"] = memberOrNull(row, "DeviceName");
    npu["vendor"] = memberOrNull(row, "Manufacturer");
    npu["driver_version"] = memberOrNull(row, "DriverVersion");
    npus.push_back(std::move(npu));
  }
  // The key is set only when a named device remains, so the facts hold no empty list.
  if (!npus.empty()) facts["npu"] = std::move(npus);

  Json gpus = Json::array();
  for (const Json& row : probeRows(probe, "gpu")) {
    if (member(row, "Name") == nullptr) continue;
    Json gpu = Json::object();
    gpu["name"] = memberOrNull(row, "Name");
    gpu["driver_version"] = memberOrNull(row, "DriverVersion");
    gpus.push_back(std::move(gpu));
  }
  if (!gpus.empty()) facts["gpu"] = std::move(gpus);
  return facts;
}

Json collectSystem(const std::optional<Json>& extra) {
  return collectSystem(FactSources::thisMachine(), extra);
}

Json collectSystem(const FactSources& sources, const std::optional<Json>& extra) {
  Json system = Json::object();
  system["os"] = "Linux";
  system["arch"] = archName();
  // Set directly, so it stays in the map although null facts are filtered out below.
  system["python"] = nullptr;
  Json facts = Json::object();
  if (extra) {
    facts = *extra;
  } else {
    try {
      // When osFacts throws, the assignment does not happen and facts stays an empty object, so no
      // partial set of facts gets through.
      facts = osFacts(sources);
    } catch (const std::exception&) {
      // A probe answer of an unexpected shape: no operating-system facts at all.
    }
  }
  // Guards against an extra value that is not an object, which leaves just the three keys above.
  if (!facts.is_object()) return system;
  // Later values win: an extra "arch" that is not null replaces the one set above.
  for (const auto& [key, value] : facts.items())
    if (!value.is_null()) system[key] = value;
  return system;
}

}  // namespace zentrik
