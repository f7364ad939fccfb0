// The start-up environment every state holder reads: the data folder, the workload-pack folder
// and the build configuration, fixed once when the application starts.
#pragma once

#include <optional>
#include <string>

#include "base/build_config.h"
#include "json/json.h"

namespace zentrik {

struct AppEnv {
  std::string dataDir;
  std::optional<std::string> workloadsDir;
  // A note about the pack for the plan preview; no platform of ours has one.
  std::optional<std::string> packNote;
  BuildConfig config;

  // False once the ZENTRIK_NO_BROWSER knob holds any non-empty value, in every kind of build.
  bool autoOpenReport() const;
  // The machine ID and its scheme ("machine_id", "scheme"); the platform caches it per folder.
  Json identity() const;
};

}  // namespace zentrik
