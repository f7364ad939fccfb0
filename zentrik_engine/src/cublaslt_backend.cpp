/*
 * Opens the cuBLASLt backend library, configures it when there is something to hand it, and wraps
 * it in an FfiBackend. Control runs from the registered factory through openCublasltBackend to
 * cublasltBackendFrom, and registering alone opens nothing. A null result on that path means that
 * there is no usable library; only the factory turns it into an error.
 */
#include "cublaslt_backend.h"

#include "json/compact_json.h"
#include "base/errors.h"
#include "native_api.h"

namespace zentrik {

Json cublasltConfiguration(const std::optional<std::string>& fakeLib,
                           const std::optional<std::string>& libDir) {
  Json doc = Json::object();
  if (fakeLib) doc["fake_lib"] = *fakeLib;
  if (libDir) doc["lib_dir"] = *libDir;
  return doc;
}

std::unique_ptr<FfiBackend> cublasltBackendFrom(const NativeLibrary& library,
                                                const BuildConfig& config,
                                                const std::string& dataDir,
                                                const NvidiaDirLookup& nvidiaDir) {
  ZentrikEngineBindings bindings = bindingsFor(library, "cublaslt");
  // The version is compared before anything else is called, so a library with another interface is
  // never configured.
  if (bindings.zk_abi_version() != ZK_ABI_VERSION) return nullptr;

  const std::optional<std::string> fakeLib = config.knob("ZENTRIK_CUBLAS_FAKE");
  // nvidiaDir may be an empty function, and calling one would throw, so without it there is simply
  // no folder.
  const std::optional<std::string> libDir = nvidiaDir ? nvidiaDir(config, dataDir) : std::nullopt;
  if (fakeLib || libDir) {
    // Configuring comes before the FfiBackend is built below, because its constructor already
    // calls into the library.
    auto configure = reinterpret_cast<zk_configure_fn>(library.lookup("zk_cublaslt_configure"));
    CallArena arena;
    configure(arena.text(compactJson(cublasltConfiguration(fakeLib, libDir))));
  }

  Json openOptions = Json::object();
  openOptions["data_dir"] = dataDir;
  return std::make_unique<FfiBackend>(std::move(bindings), "cublaslt", std::move(openOptions),
                                      [](const Target&) { return true; });
}

std::unique_ptr<FfiBackend> openCublasltBackend(const BuildConfig& config,
                                                const std::string& dataDir,
                                                const NvidiaDirLookup& nvidiaDir) {
  std::optional<NativeLibrary> library =
      openNativeLibrary("zentrik_cublaslt", "zk_abi_version", "zk_get_api_cublaslt");
  if (!library) return nullptr;
  return cublasltBackendFrom(*library, config, dataDir, nvidiaDir);
}

void registerCublasltBackend(BackendRegistry& registry, BuildConfig config, std::string dataDir,
                             NvidiaDirLookup nvidiaDir) {
  registry.registerBackend("cublaslt",
                           [config = std::move(config), dataDir = std::move(dataDir),
                            nvidiaDir = std::move(nvidiaDir)]() -> std::unique_ptr<Backend> {
                             std::unique_ptr<FfiBackend> backend =
                                 openCublasltBackend(config, dataDir, nvidiaDir);
                             // Null covers a search that found nothing as well as a library with a
                             // different interface version.
                             if (!backend) throw StateError("cublaslt: backend library not found");
                             return backend;
                           });
}

}  // namespace zentrik
