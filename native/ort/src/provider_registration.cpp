/*
 * Registers execution provider plugins with ONNX Runtime, once per registration state. Sources are
 * tried in a fixed order: the Windows ML catalog, the app and NVIDIA folders, the configured
 * search roots, then the libraries listed in the configuration. Outcomes collect in the shared
 * state as registered names, error texts and extra options per provider. A failure is recorded and
 * the next candidate is tried, so one bad library does not end the pass.
 */
#include "provider_registration.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <system_error>

#include "cuda_prep.h"
#include "error_scrub.h"
#include "file_search.h"

namespace fs = std::filesystem;

namespace zk {
namespace {

// The depth limit handed to each file search below a search root.
constexpr int kSearchRootDepth = 6;

// A catalog result in the form the catalog's errors are reported in.
std::string result_hex(int32_t result) {
  // "0x", eight digits and the terminating NUL need 11 characters. The cast shows negative results
  // as their bit pattern, so -1 gives 0xFFFFFFFF.
  char text[16];
  std::snprintf(text, sizeof text, "0x%08" PRIX32, static_cast<uint32_t>(result));
  return text;
}

using SizeQuery = int32_t (EpCatalog::*)(EpCatalog::Provider, size_t&);
using TextRead = int32_t (EpCatalog::*)(EpCatalog::Provider, char*, size_t);

// A catalog text: its size first, then the text cut at its first NUL; "" on any failure.
std::string catalog_text(EpCatalog& catalog, EpCatalog::Provider provider, SizeQuery size_of,
                         TextRead read) {
  size_t size = 0;
  if ((catalog.*size_of)(provider, size) < 0 || size == 0) return {};
  std::string buffer(size, '\0');
  if ((catalog.*read)(provider, buffer.data(), size) < 0) return {};
  // When there is no NUL, find returns npos and substr keeps the whole buffer.
  return buffer.substr(0, buffer.find('\0'));
}

// Uses the overload that does not throw, so a path whose status cannot be read counts as absent.
bool exists_at(const fs::path& path) {
  std::error_code ec;
  return fs::exists(path, ec);
}

}  // namespace

void register_plugin_providers(ProviderRegistration& state, const RegistrationServices& services) {
  // Held for the whole pass. registered_extra_options locks the same mutex of the shared state, so
  // calling it from within a registration would deadlock.
  std::lock_guard<std::mutex> lock(state.config_mutex);
  if (state.providers_registered) return;
  // Set before the work starts, so a pass that failed or threw is not repeated by a later call.
  state.providers_registered = true;

  // The order sets precedence, because register_provider_library skips names that are already
  // registered. A name whose registration failed can still be tried again from a later source.
  register_windows_ml_providers(state, *services.catalog, services.register_library);

  const JsonValue& config = state.ort_config;
  register_app_folder_providers(state, services, member_text(config, "bundled_dir", ""),
                                member_text(config, "nvidia_dir", ""));

  const JsonValue* roots = find_member(config, "search_roots");
  if (roots != nullptr && roots->kind == JsonKind::array) {
    std::vector<fs::path> folders;
    for (const JsonValue& root : roots->elements) {
      // An element that is not a string names no folder and finds nothing.
      folders.emplace_back(root.kind == JsonKind::string ? root.text : std::string());
    }
    register_search_root_providers(state, services.register_library, folders);
  }

  const JsonValue* libs = find_member(config, "ep_libs");
  if (libs != nullptr && libs->kind == JsonKind::array) {
    for (const JsonValue& lib : libs->elements) {
      // Libraries listed here are registered without extra options.
      register_provider_library(state, services.register_library, member_text(lib, "name", ""),
                                member_text(lib, "path", ""), {});
    }
  }
}

// Works on the same shared state that registered_extra_options reads.
void register_plugin_providers() {
  register_plugin_providers(provider_registration(), platform_registration_services());
}

void register_windows_ml_providers(ProviderRegistration& state, EpCatalog& catalog,
                                   const LibraryRegistrar& registrar) {
  bool opened = false;
  const int32_t created = catalog.create(opened);
  // Ends only this source; the caller goes on with the folders.
  if (created < 0 || !opened) {
    state.registration_errors.push_back("Windows ML: catalog unavailable (" + result_hex(created) +
                                        ")");
    return;
  }
  std::vector<EpCatalog::Provider> providers;
  // The error is recorded, but providers already placed in the list are still handled.
  if (const int32_t listed = catalog.enum_providers(providers); listed < 0) {
    state.registration_errors.push_back("Windows ML: enumeration failed (" + result_hex(listed) +
                                        ")");
  }
  for (EpCatalog::Provider provider : providers) {
    const std::string name =
        catalog_text(catalog, provider, &EpCatalog::name_size, &EpCatalog::name);
    // Skipped without an error entry, as is a provider without a library path further down.
    if (name.empty() || name == "NvTensorRTRTXExecutionProvider") continue;
    // The provider is made ready before its library path is asked for.
    if (const int32_t ready = catalog.ensure_ready(provider); ready < 0) {
      state.registration_errors.push_back(name + ": not ready (" + result_hex(ready) + ")");
      continue;
    }
    const std::string path =
        catalog_text(catalog, provider, &EpCatalog::library_path_size, &EpCatalog::library_path);
    if (path.empty()) continue;
    // The catalog's own providers are registered as they come, their messages unchanged.
    if (std::optional<std::string> error = registrar(name, path)) {
      state.registration_errors.push_back(name + ": " + *error);
    } else {
      // Having the name in this list makes later sources pass over the same provider, including
      // any options they would have added.
      state.registered_providers.push_back(name);
    }
  }
}

void register_app_folder_providers(ProviderRegistration& state,
                                   const RegistrationServices& services, const fs::path& app_folder,
                                   const fs::path& nvidia_folder) {
  // Without an app folder the NVIDIA folder is not looked at either.
  if (app_folder.empty()) return;
  if (const fs::path qnn = app_folder / kQnnLibrary; exists_at(qnn)) {
    register_provider_library(state, services.register_library, "QNNExecutionProvider",
                              qnn.string(),
                              {{"backend_path", (app_folder / kQnnHtpLibrary).string()}});
  }
  // A given NVIDIA folder replaces the app folder for CUDA, with no return to the app folder when
  // the library is missing there.
  const fs::path& cuda_folder = nvidia_folder.empty() ? app_folder : nvidia_folder;
  // True only when a separate NVIDIA folder is given and holds the cuBLAS library;
  // prepare_cuda_provider receives the result.
  const bool verified = !nvidia_folder.empty() && exists_at(nvidia_folder / kCublasLibrary);
  if (const fs::path cuda = cuda_folder / kCudaProviderLibrary; exists_at(cuda)) {
    prepare_cuda_provider(state, services, cuda, verified);
  }
}

void register_search_root_providers(ProviderRegistration& state, const LibraryRegistrar& registrar,
                                    const std::vector<fs::path>& roots) {
  // Roots are tried in the order given, and the first one whose library registers supplies that
  // provider.
  for (const fs::path& root : roots) {
    if (fs::path openvino = find_file_below(root, kOpenVinoLibrary, kSearchRootDepth);
        !openvino.empty()) {
      register_provider_library(state, registrar, "OpenVINOExecutionProvider", openvino.string(),
                                {});
    }
    if (fs::path qnn = find_file_below(root, kQnnLibrary, kSearchRootDepth); !qnn.empty()) {
      ProviderOptions options;
      // Searched from the root again, so it need not lie beside the QNN library. When it is not
      // found, QNN is registered without a backend path.
      if (fs::path htp = find_file_below(root, kQnnHtpLibrary, kSearchRootDepth); !htp.empty()) {
        options.emplace_back("backend_path", htp.string());
      }
      register_provider_library(state, registrar, "QNNExecutionProvider", qnn.string(), options);
    }
  }
}

// Returns whether the provider is registered afterwards. A name already present counts as success,
// but the new path is not loaded and the new options are dropped.
bool register_provider_library(ProviderRegistration& state, const LibraryRegistrar& registrar,
                               const std::string& name, const std::string& path,
                               const ProviderOptions& options) {
  const auto& done = state.registered_providers;
  if (std::find(done.begin(), done.end(), name) != done.end()) return true;
  if (std::optional<std::string> error = registrar(name, path)) {
    // The registrar's message passes through scrub_error_paths with the library path before it is
    // stored.
    state.registration_errors.push_back(name + ": " + scrub_error_paths(*error, path));
    return false;
  }
  state.registered_providers.push_back(name);
  // Stored only after a successful registration, and only when there are options, so an entry here
  // belongs to a provider registered by this function.
  if (!options.empty()) state.extra_provider_options[name] = options;
  return true;
}

// Returns a copy made under the lock, so callers can read it without holding the mutex.
ExtraProviderOptions registered_extra_options() {
  ProviderRegistration& state = provider_registration();
  std::lock_guard<std::mutex> lock(state.config_mutex);
  return state.extra_provider_options;
}

}  // namespace zk
