/*
 * Parses the component document into rows keyed by content hash and pins grouped by platform, and
 * hashes the manifest bytes that name the store's pack folder. compiled() shares one constant
 * table across the process, and the lookups by platform read from it without changing it.
 */
#include "component_table.h"

#include "base/errors.h"
#include "suite/builtin_components.h"
#include "suite/hashing.h"

namespace zentrik {
namespace {

int64_t integerOf(const Json& row, const char* key) {
  // A missing key already throws in at(); a value that truncToInt64 gives no number for throws
  // here.
  std::optional<int64_t> value = truncToInt64(row.at(key));
  if (!value) throw FormatException(std::string("component row: \"") + key + "\" is not a number");
  return *value;
}

}  // namespace

Component Component::fromJson(const Json& row) {
  Component component;
  component.sha = row.at("sha").get<std::string>();
  component.kind = row.at("kind").get<std::string>();
  component.size = integerOf(row, "size");
  component.gzSize = integerOf(row, "gz_size");
  component.gzSha = row.at("gz_sha").get<std::string>();
  return component;
}

ComponentTable ComponentTable::fromJson(const Json& document, std::string manifestBytes) {
  ComponentTable table;
  for (const Json& row : document.at("components")) {
    Component component = Component::fromJson(row);
    table.bySha.insert_or_assign(component.sha, std::move(component));
  }
  if (const Json* nvidia = find(document, "nvidia")) {
    for (const auto& [platform, files] : nvidia->items()) {
      NvidiaPins& pins = table.nvidiaPins[platform];
      for (const auto& [name, sha] : files.items()) pins.emplace_back(name, sha.get<std::string>());
    }
  }
  // The hash must be taken before the next line moves the bytes away.
  table.manifestSha = sha256Hex(manifestBytes);
  table.manifestBytes = std::move(manifestBytes);
  return table;
}

std::shared_ptr<const ComponentTable> ComponentTable::compiled() {
  // Initialised on the first call, with other threads waiting; if parsing throws, the next call
  // tries again.
  static const std::shared_ptr<const ComponentTable> table = std::make_shared<const ComponentTable>(
      fromJson(Json::parse(builtinComponentDocument()), std::string(builtinManifestBytes())));
  return table;
}

const NvidiaPins& ComponentTable::pinsFor(const std::string& platform) const {
  // Static because a reference is returned, and a local empty list would be gone by then.
  static const NvidiaPins none;
  auto found = nvidiaPins.find(platform);
  return found == nvidiaPins.end() ? none : found->second;
}

std::optional<std::string> ComponentTable::nvidiaListSha(const std::string& platform) const {
  return zentrik::nvidiaListSha(pinsFor(platform));
}

}  // namespace zentrik
