/*
 * Makes the backend for "onnx" models from a native library and registers a factory for it. When
 * the factory runs, it opens the library, compares the interface version, passes a JSON
 * configuration to a library that exports the configure function, and only then builds the
 * FfiBackend with its open options. The configuration combines the executable's folder, an
 * optional NVIDIA folder and the provider list parsed from a build knob. ortCompiles is handed to
 * the backend as a predicate on targets.
 */
#include "ort_backend.h"

#include <filesystem>

#include "json/compact_json.h"
#include "current_build_config.h"
#include "base/errors.h"
#include "native_api.h"

namespace zentrik {
namespace {

std::string trimmed(std::string_view text) {
  const char* blanks = " \t\n\r\f\v";
  const size_t start = text.find_first_not_of(blanks);
  if (start == std::string_view::npos) return "";
  // A non-blank character is known to exist, so this search cannot fail. "  a b " gives start 2
  // and end 4, hence 3 characters with the inner blank kept.
  const size_t end = text.find_last_not_of(blanks);
  return std::string(text.substr(start, end - start + 1));
}

}  // namespace

std::vector<EpLib> parseEpLibs(const std::optional<std::string>& text) {
  std::vector<EpLib> libs;
  const std::string_view all = text ? std::string_view(*text) : std::string_view();
  size_t start = 0;
  // With "A=/x;B=/y=z", 11 characters long, the first piece ends at 4 and the second runs from 5
  // to 11, giving ("A", "/x") and ("B", "/y=z"); start then becomes 12 and the loop ends. An empty
  // text or a trailing ";" yields one empty piece, which is dropped.
  while (start <= all.size()) {
    size_t end = all.find(';', start);
    if (end == std::string_view::npos) end = all.size();
    const std::string piece = trimmed(all.substr(start, end - start));
    const size_t equals = piece.find('=');
    if (!piece.empty() && equals != std::string::npos)
      libs.emplace_back(trimmed(std::string_view(piece).substr(0, equals)),
                        trimmed(std::string_view(piece).substr(equals + 1)));
    start = end + 1;
  }
  return libs;
}

Json ortConfiguration(const std::string& bundledDir, const std::optional<std::string>& nvidiaDir,
                      const std::vector<EpLib>& epLibs) {
  Json doc = Json::object();
  doc["bundled_dir"] = bundledDir;
  if (nvidiaDir) doc["nvidia_dir"] = *nvidiaDir;
  Json libs = Json::array();
  for (const auto& [name, path] : epLibs) {
    Json lib = Json::object();
    lib["name"] = name;
    lib["path"] = path;
    libs.push_back(std::move(lib));
  }
  doc["ep_libs"] = std::move(libs);
  return doc;
}

bool ortCompiles(const Target& target) {
  const Json* ep = find(target.options, "ep");
  // A target without a textual "ep" option counts as not compiling; the names below must match
  // exactly, case included.
  if (ep == nullptr || !ep->is_string()) return false;
  const std::string& name = ep->get_ref<const std::string&>();
  return name == "QNNExecutionProvider" || name == "OpenVINOExecutionProvider" ||
         name == "VitisAIExecutionProvider";
}

std::unique_ptr<FfiBackend> ortBackendFrom(const NativeLibrary& library, const BuildConfig* config,
                                           const std::string& dataDir,
                                           const NvidiaDirLookup& nvidiaDir) {
  ZentrikEngineBindings bindings = bindingsFor(library, "onnxruntime");
  if (bindings.zk_abi_version() != ZK_ABI_VERSION) return nullptr;
  const BuildConfig& build = config != nullptr ? *config : currentBuildConfig();

  if (void* configure = library.find("zk_ort_configure")) {
    const std::string bundledDir = std::filesystem::path(bundleExecutable()).parent_path();
    // Calling an empty std::function would throw, so it is tested first and counts as no folder.
    const std::optional<std::string> nvidia = nvidiaDir ? nvidiaDir(build, dataDir) : std::nullopt;
    const Json doc =
        ortConfiguration(bundledDir, nvidia, parseEpLibs(build.knob("ZENTRIK_EP_LIBS")));
    // The arena owns the copy of the document until this block ends, so the text is released right
    // after the call.
    CallArena arena;
    reinterpret_cast<zk_configure_fn>(configure)(arena.text(compactJson(doc)));
  }

  Json openOptions = Json::object();
  openOptions["data_dir"] = dataDir;
  if (std::optional<std::string> key = build.cacheKey()) openOptions["cache_key"] = *key;
  return std::make_unique<FfiBackend>(std::move(bindings), "onnx", std::move(openOptions),
                                      ortCompiles);
}

std::unique_ptr<FfiBackend> openOrtBackend(const BuildConfig* config, const std::string& dataDir,
                                           const NvidiaDirLookup& nvidiaDir) {
  std::optional<NativeLibrary> library =
      openNativeLibrary("zentrik_ort", "zk_abi_version", "zk_get_api_onnxruntime");
  if (!library) return nullptr;
  return ortBackendFrom(*library, config, dataDir, nvidiaDir);
}

void registerOrtBackend(BackendRegistry& registry, std::string dataDir, NvidiaDirLookup nvidiaDir,
                        std::optional<BuildConfig> config) {
  registry.registerBackend("onnxruntime",
                           [dataDir = std::move(dataDir), nvidiaDir = std::move(nvidiaDir),
                            config = std::move(config)]() -> std::unique_ptr<Backend> {
                             // The pointer refers to the factory's own copy of the configuration.
                             // Without one, null is passed on and the current build configuration
                             // is looked up at each run of the factory, not at registration.
                             std::unique_ptr<FfiBackend> backend =
                                 openOrtBackend(config ? &*config : nullptr, dataDir, nvidiaDir);
                             if (!backend)
                               throw StateError("onnxruntime: backend library not found");
                             return backend;
                           });
}

}  // namespace zentrik
