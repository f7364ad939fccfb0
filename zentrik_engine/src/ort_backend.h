// The adapter of the ONNX Runtime backend library libzentrik_ort.so: registry name
// "onnxruntime", model format "onnx", configured through zk_ort_configure before discovery.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/build_config.h"
#include "ffi_backend.h"
#include "json/json.h"
#include "native_library.h"
#include "registry.h"

namespace zentrik {

// One extra execution-provider library: (name, path).
using EpLib = std::pair<std::string, std::string>;

// The items of the ZENTRIK_EP_LIBS knob: ";"-separated "name=path" pieces, each trimmed; empty
// pieces and pieces without "=" are dropped; name and path are split at the first "=" and
// trimmed again (either may be empty). None reads as empty.
std::vector<EpLib> parseEpLibs(const std::optional<std::string>& text);

// The configuration document of the library: "bundled_dir", then "nvidia_dir" when there is
// one, then "ep_libs" (always, possibly empty) as {"name", "path"} objects in order.
Json ortConfiguration(const std::string& bundledDir, const std::optional<std::string>& nvidiaDir,
                      const std::vector<EpLib>& epLibs);

// True for the targets whose provider compiles the model ahead: QNN, OpenVINO and Vitis AI.
bool ortCompiles(const Target& target);

// The backend over an opened ONNX Runtime library, or none when it does not report interface
// version 2 (then nothing else of it is called). `config` null stands for the current build
// configuration. A library that exports zk_ort_configure receives the configuration document
// first; the sessions' open options are "data_dir" and, when the build has one, "cache_key".
std::unique_ptr<FfiBackend> ortBackendFrom(const NativeLibrary& library, const BuildConfig* config,
                                           const std::string& dataDir,
                                           const NvidiaDirLookup& nvidiaDir);

// ortBackendFrom over the library that the search finds, or none when it finds none.
std::unique_ptr<FfiBackend> openOrtBackend(const BuildConfig* config, const std::string& dataDir,
                                           const NvidiaDirLookup& nvidiaDir);

// Registers "onnxruntime" on `registry`: its factory runs openOrtBackend and fails with
// StateError "onnxruntime: backend library not found" when that gives none. Without `config`
// the current build configuration is used.
void registerOrtBackend(BackendRegistry& registry, std::string dataDir, NvidiaDirLookup nvidiaDir,
                        std::optional<BuildConfig> config = std::nullopt);

}  // namespace zentrik
