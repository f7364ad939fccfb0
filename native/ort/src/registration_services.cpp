/*
 * Builds the function objects through which provider registration reaches ONNX Runtime, the
 * dynamic loader and the process environment. platform_registration_services gathers them with the
 * platform catalog into one struct. The callbacks capture nothing, so they can be copied and
 * called at any later time.
 */
#include "registration_services.h"

#include <dlfcn.h>

#include <cstdlib>

#include <onnxruntime_cxx_api.h>

#include "ort_env.h"

namespace zk {

LibraryRegistrar ort_library_registrar() {
  return [](const std::string& name, const std::string& path) -> std::optional<std::string> {
    // Only Ort::Exception becomes an error text; an exception of another type passes through to
    // whoever called the registrar.
    try {
      ort_env().RegisterExecutionProviderLibrary(name.c_str(), path);
      return std::nullopt;
    } catch (const Ort::Exception& e) {
      return std::string(e.what());
    }
  };
}

CudaServices platform_cuda_services() {
  CudaServices services;
  services.driver_available = [] {
    void* driver = dlopen("libcuda.so.1", RTLD_NOW | RTLD_LOCAL);
    if (driver == nullptr) return false;
    // The probe gives its handle back at once, so a true result does not keep the driver loaded.
    dlclose(driver);
    return true;
  };
  services.on_search_path = [](const std::string& library) {
    void* handle = dlopen(library.c_str(), RTLD_LAZY | RTLD_LOCAL);
    if (handle == nullptr) return false;
    dlclose(handle);
    return true;
  };
  services.preload = [](const std::string& path) -> std::optional<std::string> {
    // Kept loaded: the provider library and its dependencies bind to it by name.
    if (dlopen(path.c_str(), RTLD_NOW | RTLD_GLOBAL) != nullptr) return std::nullopt;
    // dlerror may return null, and a std::string must not be built from a null pointer.
    const char* error = dlerror();
    return std::string(error != nullptr ? error : "cannot load library");
  };
  services.environment = [](const char* name) -> std::optional<std::string> {
    const char* value = std::getenv(name);
    // A variable set to an empty string comes back as an empty string, not as nullopt.
    if (value == nullptr) return std::nullopt;
    return std::string(value);
  };
  services.toolkit_base = "/usr/local";
  services.cudnn_base = "/usr/local";
  return services;
}

RegistrationServices platform_registration_services() {
  RegistrationServices services;
  services.catalog = &platform_ep_catalog();
  services.register_library = ort_library_registrar();
  services.cuda = platform_cuda_services();
  return services;
}

}  // namespace zk
