/*
 * Gets the CUDA libraries into the process and then registers the CUDA provider library, which
 * happens only if no preload failed. A verified library takes its dependencies from its own
 * folder; otherwise they are searched for below environment and version folders. Both ways collect
 * a list of found files, hand it to preload_libraries and end in register_provider_library.
 * Failures are added to the registration errors in the shared state, while a machine without the
 * driver leaves that state untouched.
 */
#include "cuda_prep.h"

#include <algorithm>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "error_scrub.h"
#include "file_search.h"
#include "provider_registration.h"

namespace fs = std::filesystem;

namespace zk {
namespace {

constexpr const char* kProviderName = "CUDAExecutionProvider";
constexpr const char* kToolkitPrefix = "cuda-13";
constexpr const char* kCudnnPrefix = "cudnn-9";
constexpr int kSearchDepth = 4;

// The required libraries in the order they are looked for and reported.
constexpr const char* kRequired[] = {kCublasLibrary, kCublasLtLibrary, kCudnnLibrary};
// The order they are preloaded in: cuBLAS needs cuBLASLt loaded before it.
constexpr const char* kPreloadOrder[] = {kCublasLtLibrary, kCublasLibrary, kCudnnLibrary};

using FoundLibraries = std::vector<std::pair<std::string, fs::path>>;  // file name, where found

// Preloads the found libraries in dependency order; records the first failure and stops there.
bool preload_libraries(ProviderRegistration& state, const CudaServices& cuda,
                       const FoundLibraries& found) {
  // Walks the fixed preload order rather than the order of found, which follows kRequired and has
  // cuBLAS ahead of cuBLASLt. A library absent from found is passed over without an error.
  for (const char* library : kPreloadOrder) {
    auto hit = std::find_if(found.begin(), found.end(),
                            [&](const auto& entry) { return entry.first == library; });
    if (hit == found.end()) continue;
    // A returned text means the preload failed. The path is handed to the scrubber so that the
    // recorded error names the file without its folders.
    if (std::optional<std::string> error = cuda.preload(hit->second.string())) {
      state.registration_errors.push_back(std::string(kProviderName) + ": " +
                                          scrub_error_paths(*error, hit->second));
      return false;
    }
  }
  return true;
}

}  // namespace

void prepare_cuda_provider(ProviderRegistration& state, const RegistrationServices& services,
                           const fs::path& library, bool verified) {
  const CudaServices& cuda = services.cuda;
  // Without the driver there is no CUDA provider, and nothing to report.
  if (!cuda.driver_available()) return;

  if (verified) {
    const fs::path folder = library.parent_path();
    FoundLibraries found;
    // A file absent from the folder, or one whose check fails, is just left out of found; no error
    // is recorded here and registration still goes ahead.
    for (const char* name : kRequired) {
      std::error_code ec;
      if (fs::exists(folder / name, ec)) found.emplace_back(name, folder / name);
    }
    if (preload_libraries(state, cuda, found)) {
      register_provider_library(state, services.register_library, kProviderName, library.string(),
                                {});
    }
    return;
  }

  // The order of the roots is the order of preference, because the search below stops at the first
  // hit: the two environment variables come first, then the toolkit folders, then the cuDNN
  // folders.
  std::vector<fs::path> roots;
  for (const char* variable : {"CUDA_PATH", "CUDNN_PATH"}) {
    if (std::optional<std::string> value = cuda.environment(variable)) roots.emplace_back(*value);
  }
  for (fs::path& folder : version_folders(cuda.toolkit_base, kToolkitPrefix)) {
    roots.push_back(std::move(folder));
  }
  for (fs::path& folder : version_folders(cuda.cudnn_base, kCudnnPrefix)) {
    roots.push_back(std::move(folder));
  }

  FoundLibraries found;
  std::vector<std::string> missing;
  for (const char* name : kRequired) {
    // A library the loader finds by itself counts neither as found nor as missing, so it is not
    // preloaded.
    if (cuda.on_search_path(name)) continue;
    fs::path hit;
    for (const fs::path& root : roots) {
      hit = find_file_below(root, name, kSearchDepth);
      if (!hit.empty()) break;
    }
    if (hit.empty()) {
      missing.emplace_back(name);
    } else {
      found.emplace_back(name, hit);
    }
  }

  // One missing library is enough to give up before anything is preloaded; the error lists all the
  // missing names in kRequired order.
  if (!missing.empty()) {
    std::string names;
    for (const std::string& name : missing) names += (names.empty() ? "" : ", ") + name;
    state.registration_errors.push_back(
        std::string(kProviderName) +
        ": needs the CUDA 13 toolkit and cuDNN 9 (not found: " + names + ")");
    return;
  }
  if (preload_libraries(state, cuda, found)) {
    register_provider_library(state, services.register_library, kProviderName, library.string(),
                              {});
  }
}

}  // namespace zk
