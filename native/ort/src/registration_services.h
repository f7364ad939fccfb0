// What the provider-library registration needs from the outside world: the system catalog, the
// runtime's registration call, and the loader and environment facts of the CUDA preparation.
// The process uses the platform's own; a registration run can be given others.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "ep_catalog.h"

namespace zk {

// Registers one provider library with the runtime under a name; the runtime's error message
// when that fails.
using LibraryRegistrar =
    std::function<std::optional<std::string>(const std::string& name, const std::string& path)>;

struct CudaServices {
  std::function<bool()> driver_available;  // the NVIDIA driver library loads
  std::function<bool(const std::string& library)> on_search_path;  // the loader finds it by name
  // Loads a library by absolute path for the rest of the process, so that libraries loaded later
  // find it; the loader's error text when that fails.
  std::function<std::optional<std::string>(const std::string& path)> preload;
  std::function<std::optional<std::string>(const char* name)> environment;
  std::filesystem::path toolkit_base;  // holds the toolkit's version folders
  std::filesystem::path cudnn_base;    // holds cuDNN's version folders
};

struct RegistrationServices {
  EpCatalog* catalog = nullptr;
  LibraryRegistrar register_library;
  CudaServices cuda;
};

// Registration with the process's ONNX Runtime environment.
LibraryRegistrar ort_library_registrar();
// The dynamic loader, the process environment and the standard NVIDIA install folders.
CudaServices platform_cuda_services();
// The platform catalog, ONNX Runtime and the platform's CUDA facts.
RegistrationServices platform_registration_services();

}  // namespace zk
