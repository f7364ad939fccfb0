// Registration of execution-provider libraries with the ONNX Runtime environment, once per
// process, from four sources in a fixed order: the system catalog, the application's folder,
// the configured search roots and the configured library list. An earlier source wins over a
// later one for the same provider name.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "config.h"
#include "registration_services.h"

namespace zk {

// Fixed library names of the providers that the application's folder and the search roots offer.
inline constexpr const char* kQnnLibrary = "libonnxruntime_providers_qnn.so";
inline constexpr const char* kQnnHtpLibrary = "libQnnHtp.so";
inline constexpr const char* kOpenVinoLibrary = "libonnxruntime_providers_openvino.so";
inline constexpr const char* kCudaProviderLibrary = "libonnxruntime_providers_cuda.so";

// The one-time registration run over the stored configuration. Holds the state's mutex
// throughout. Ordinary failures become texts in registration_errors; a failure raised on the way
// (a file-system error) ends the run and passes to the caller. The run never repeats.
void register_plugin_providers(ProviderRegistration& state, const RegistrationServices& services);
// The run of the process: its own state and the platform's services.
void register_plugin_providers();

// The catalog step.
void register_windows_ml_providers(ProviderRegistration& state, EpCatalog& catalog,
                                   const LibraryRegistrar& registrar);

// The application-folder step: QNN from the application folder, CUDA from the NVIDIA folder or
// the application folder. Does nothing when `app_folder` is empty.
void register_app_folder_providers(ProviderRegistration& state,
                                   const RegistrationServices& services,
                                   const std::filesystem::path& app_folder,
                                   const std::filesystem::path& nvidia_folder);

// The search-root step: OpenVINO and QNN searched six folder levels below each root.
void register_search_root_providers(ProviderRegistration& state, const LibraryRegistrar& registrar,
                                    const std::vector<std::filesystem::path>& roots);

// Registers one library unless the name is already registered (then reports success). A failure
// adds "<name>: " and the runtime's message with folders removed to registration_errors.
// On success, non-empty `options` become the library's extra provider options.
bool register_provider_library(ProviderRegistration& state, const LibraryRegistrar& registrar,
                               const std::string& name, const std::string& path,
                               const ProviderOptions& options);

// A copy of the extra provider options of the process's registration.
ExtraProviderOptions registered_extra_options();

}  // namespace zk
