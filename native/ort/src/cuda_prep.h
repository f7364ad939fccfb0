// Preparation of the CUDA execution provider: it needs the NVIDIA driver and the libraries of
// the CUDA 13 toolkit and cuDNN 9. The preparation checks for the driver, makes the libraries
// that the loader would not find loadable by preloading them from where they were found, and
// registers the provider, or records why it could not.
#pragma once

#include <filesystem>

#include "config.h"
#include "registration_services.h"

namespace zk {

inline constexpr const char* kCublasLibrary = "libcublas.so.13";
inline constexpr const char* kCublasLtLibrary = "libcublasLt.so.13";
inline constexpr const char* kCudnnLibrary = "libcudnn.so.9";

// Prepares and registers the CUDA provider library `library`. `verified`: the library sits in a
// verified NVIDIA folder that holds the toolkit libraries, so no search is needed. Runs inside
// the registration run, under its mutex. Throws the file-system error of a version folder that
// cannot be listed.
void prepare_cuda_provider(ProviderRegistration& state, const RegistrationServices& services,
                           const std::filesystem::path& library, bool verified);

}  // namespace zk
