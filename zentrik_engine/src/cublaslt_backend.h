// The adapter of the cuBLASLt backend library libzentrik_cublaslt.so: registry name "cublaslt",
// model format "cublaslt", configured through zk_cublaslt_configure only when there is a test
// library or a verified NVIDIA folder to hand it.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "base/build_config.h"
#include "ffi_backend.h"
#include "json/json.h"
#include "native_library.h"
#include "registry.h"

namespace zentrik {

// The configuration document: "fake_lib" when there is one, then "lib_dir" when there is one.
Json cublasltConfiguration(const std::optional<std::string>& fakeLib,
                           const std::optional<std::string>& libDir);

// The backend over an opened cuBLASLt library, or none when it does not report interface
// version 2. When the knob ZENTRIK_CUBLAS_FAKE (development builds only) or a verified NVIDIA
// folder is set, zk_cublaslt_configure is required (SymbolLookupError without it) and receives
// the configuration document; otherwise the library is not configured and finds the driver and
// cuBLASLt itself. The sessions' open options are "data_dir"; every target compiles.
std::unique_ptr<FfiBackend> cublasltBackendFrom(const NativeLibrary& library,
                                                const BuildConfig& config,
                                                const std::string& dataDir,
                                                const NvidiaDirLookup& nvidiaDir);

// cublasltBackendFrom over the library that the search finds, or none when it finds none.
std::unique_ptr<FfiBackend> openCublasltBackend(const BuildConfig& config,
                                                const std::string& dataDir,
                                                const NvidiaDirLookup& nvidiaDir);

// Registers "cublaslt" on `registry`: its factory runs openCublasltBackend and fails with
// StateError "cublaslt: backend library not found" when that gives none.
void registerCublasltBackend(BackendRegistry& registry, BuildConfig config, std::string dataDir,
                             NvidiaDirLookup nvidiaDir);

}  // namespace zentrik
