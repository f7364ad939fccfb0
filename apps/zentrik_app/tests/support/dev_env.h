// The start-up environment of a development build over a data folder of a test's own, with the
// environment knobs the test names (and no others), and no workload pack.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "base/build_config.h"
#include "state/app_env.h"

namespace zentrik::testing {

inline std::shared_ptr<const AppEnv> devEnv(const std::string& dataDir,
                                            std::map<std::string, std::string> knobs = {}) {
  return std::make_shared<const AppEnv>(
      AppEnv{dataDir, std::nullopt, std::nullopt,
             BuildConfig(BuildEnv::dev, "https://results.invalid/v1/submissions", std::move(knobs))});
}

}  // namespace zentrik::testing
