#include "json/settings.h"

#include <filesystem>
#include <system_error>

#include "base/atomic_write.h"
#include "base/errors.h"
#include "json/json_parse.h"
#include "json/pyjson.h"

namespace zentrik {
namespace {

// The known settings with their defaults, in the order the file keeps them.
Json defaults() {
  Json map = Json::object();
  map["share_results"] = true;
  map["terms_accepted"] = nullptr;
  map["quick"] = false;
  map["extras"] = false;
  map["auto_update"] = true;
  map["open_report"] = true;
  map["all_variants"] = false;
  map["notice_seen_trt-rtx"] = false;
  return map;
}

std::string settingsPath(const std::string& dataDir) {
  return dataDir + "/settings.json";
}

}  // namespace

Json loadSettings(const std::string& dataDir) {
  Json settings = defaults();
  Json file;
  try {
    file = decodeJson(readFile(settingsPath(dataDir)));
  } catch (const std::exception&) {
    return settings;  // missing, unreadable or not JSON
  }
  if (!file.is_object()) return settings;
  for (auto& [key, value] : file.items()) {
    auto it = settings.find(key);
    if (it != settings.end()) *it = std::move(value);
  }
  return settings;
}

Json getSetting(const std::string& dataDir, std::string_view key) {
  Json settings = loadSettings(dataDir);
  auto it = settings.find(key);
  return it == settings.end() ? Json() : std::move(*it);
}

Json setSetting(std::string_view key, const Json& value, const std::string& dataDir) {
  Json settings = loadSettings(dataDir);
  auto it = settings.find(key);
  if (it == settings.end())
    throw ArgumentError("key", "unknown setting", quoteValue(std::string(key)));
  *it = value;
  const std::string text = pyJsonDumps(settings, PyJsonOptions{.indent = 1});
  // Python's writer spells non-finite reals and lone surrogates in ways a strict JSON reader
  // refuses; such a file would read back as the defaults and lose every other setting.
  if (!Json::accept(text))
    throw ArgumentError("value", "cannot be stored in the settings file", pyJsonDumps(value));

  std::error_code ec;
  std::filesystem::create_directories(dataDir, ec);
  if (ec)
    throw FileSystemError("Cannot create directory, path = '" + dataDir + "' (OS Error: " +
                          ec.message() + ", errno = " + std::to_string(ec.value()) + ")");
  atomicWrite(settingsPath(dataDir), text);
  return settings;
}

}  // namespace zentrik
