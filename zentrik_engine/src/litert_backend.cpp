/*
 * Makes the backend for "tflite" models from a native library and registers a factory for it. The
 * registered factory opens the library, compares its interface version and then builds an
 * FfiBackend over its bindings. Registration itself opens nothing: the search runs at each call of
 * the factory, so a missing library shows up only then.
 */
#include "litert_backend.h"

#include "current_build_config.h"
#include "base/errors.h"

namespace zentrik {

std::unique_ptr<FfiBackend> liteRtBackendFrom(const NativeLibrary& library,
                                              const std::string& dataDir) {
  ZentrikEngineBindings bindings = bindingsFor(library, "litert");
  if (bindings.zk_abi_version() != ZK_ABI_VERSION) return nullptr;
  Json openOptions = Json::object();
  openOptions["data_dir"] = dataDir;
  if (std::optional<std::string> key = currentBuildConfig().cacheKey())
    openOptions["cache_key"] = *key;
  return std::make_unique<FfiBackend>(std::move(bindings), "tflite", std::move(openOptions));
}

std::unique_ptr<FfiBackend> openLiteRtBackend(const std::string& dataDir) {
  std::optional<NativeLibrary> library =
      openNativeLibrary("zentrik_litert", "zk_abi_version", "zk_get_api_litert");
  if (!library) return nullptr;
  return liteRtBackendFrom(*library, dataDir);
}

void registerLiteRtBackend(BackendRegistry& registry, std::string dataDir) {
  registry.registerBackend("litert", [dataDir = std::move(dataDir)]() -> std::unique_ptr<Backend> {
    std::unique_ptr<FfiBackend> backend = openLiteRtBackend(dataDir);
    // A library with another interface version gives null too, so it ends in this same error.
    if (!backend) throw StateError("litert: backend library not found");
    return backend;
  });
}

}  // namespace zentrik
