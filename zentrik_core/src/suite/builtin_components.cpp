/*
 * Hands out the two embedded documents as views and reads the NVIDIA pins out of the component
 * table the first time they are asked for.
 */
#include "suite/builtin_components.h"

#include "base/platform.h"
#include "json/json.h"

namespace zentrik {

// Written by the build from the recorded files (builtin_documents.cpp.in).
namespace builtin {
std::string_view componentDocument();
std::string_view manifestBytes();
}  // namespace builtin

std::string_view builtinComponentDocument() {
  return builtin::componentDocument();
}

std::string_view builtinManifestBytes() {
  return builtin::manifestBytes();
}

// The static is filled by the first call while other threads wait; if the lambda throws, it stays
// unset and the next call runs it again.
const NvidiaPins& builtinNvidiaPins() {
  static const NvidiaPins pins = [] {
    NvidiaPins found;
    const Json document = Json::parse(builtinComponentDocument());
    const Json* nvidia = find(document, "nvidia");
    const Json* platform = nvidia != nullptr ? find(*nvidia, buildPlatform()) : nullptr;
    if (platform != nullptr)
      for (const auto& [name, digest] : platform->items())
        found.emplace_back(name, digest.get<std::string>());
    return found;
  }();
  return pins;
}

}  // namespace zentrik
