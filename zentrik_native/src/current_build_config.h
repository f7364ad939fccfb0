// The process's build configuration, with the native helper library as its build-key source.
#pragma once

#include "base/build_config.h"

namespace zentrik {

// BuildConfig::compiled() over NativeHelpers' build key, made once per process on first use.
// In a production build, making it asks the calling thread's helpers once for the key.
const BuildConfig& currentBuildConfig();

}  // namespace zentrik
