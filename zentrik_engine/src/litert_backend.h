// The adapter of a LiteRT backend library libzentrik_litert.so (not part of this system; any
// library with the same interface serves): registry name "litert", model format "tflite", no
// configuration, never compiles ahead.
#pragma once

#include <memory>
#include <string>

#include "ffi_backend.h"
#include "native_library.h"
#include "registry.h"

namespace zentrik {

// The backend over an opened LiteRT library, or none when it does not report interface version
// 2. The sessions' open options are "data_dir" and, when the current build has one,
// "cache_key".
std::unique_ptr<FfiBackend> liteRtBackendFrom(const NativeLibrary& library,
                                              const std::string& dataDir);

// liteRtBackendFrom over the library that the search finds, or none when it finds none.
std::unique_ptr<FfiBackend> openLiteRtBackend(const std::string& dataDir);

// Registers "litert" on `registry`: its factory runs openLiteRtBackend and fails with
// StateError "litert: backend library not found" when that gives none.
void registerLiteRtBackend(BackendRegistry& registry, std::string dataDir);

}  // namespace zentrik
