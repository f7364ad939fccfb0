/*
 * Keeps the configuration in a function-local static, so concurrent first callers share one
 * construction.
 */
#include "current_build_config.h"

#include "helpers.h"

namespace zentrik {

const BuildConfig& currentBuildConfig() {
  static const BuildConfig config = BuildConfig::compiled(NativeHelpers::buildKeySource());
  return config;
}

}  // namespace zentrik
