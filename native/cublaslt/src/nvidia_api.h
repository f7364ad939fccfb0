// The two process-wide tables of NVIDIA entry points, filled once per process from libraries
// loaded at run time, and the configuration that says where those libraries are.
#pragma once

#include <cublasLt.h>
#include <cuda.h>

#include <optional>
#include <string>
#include <string_view>

namespace zk {

struct CudaDriverApi {
  decltype(&::cuInit) cuInit = nullptr;
  decltype(&::cuDriverGetVersion) cuDriverGetVersion = nullptr;
  decltype(&::cuDeviceGetCount) cuDeviceGetCount = nullptr;
  decltype(&::cuDeviceGet) cuDeviceGet = nullptr;
  decltype(&::cuDeviceGetName) cuDeviceGetName = nullptr;
  decltype(&::cuDeviceGetUuid_v2) cuDeviceGetUuid_v2 = nullptr;
  decltype(&::cuDeviceGetAttribute) cuDeviceGetAttribute = nullptr;
  decltype(&::cuDeviceGetPCIBusId) cuDeviceGetPCIBusId = nullptr;
  decltype(&::cuDeviceGetLuid) cuDeviceGetLuid = nullptr;  // optional
  decltype(&::cuDevicePrimaryCtxRetain) cuDevicePrimaryCtxRetain = nullptr;
  decltype(&::cuCtxSetCurrent) cuCtxSetCurrent = nullptr;
  decltype(&::cuStreamCreate) cuStreamCreate = nullptr;
  decltype(&::cuStreamDestroy_v2) cuStreamDestroy_v2 = nullptr;
  decltype(&::cuStreamSynchronize) cuStreamSynchronize = nullptr;
  decltype(&::cuMemAlloc_v2) cuMemAlloc_v2 = nullptr;
  decltype(&::cuMemFree_v2) cuMemFree_v2 = nullptr;
  decltype(&::cuMemcpyHtoDAsync_v2) cuMemcpyHtoDAsync_v2 = nullptr;
  decltype(&::cuMemcpyDtoHAsync_v2) cuMemcpyDtoHAsync_v2 = nullptr;
  decltype(&::cuGetErrorString) cuGetErrorString = nullptr;
  decltype(&::cuMemHostAlloc) cuMemHostAlloc = nullptr;            // optional, with cuMemFreeHost
  decltype(&::cuMemFreeHost) cuMemFreeHost = nullptr;              // optional, with cuMemHostAlloc
  decltype(&::cuModuleLoadData) cuModuleLoadData = nullptr;        // optional: the kernel set
  decltype(&::cuModuleGetFunction) cuModuleGetFunction = nullptr;  // optional
  decltype(&::cuModuleUnload) cuModuleUnload = nullptr;            // optional
  decltype(&::cuLaunchKernel) cuLaunchKernel = nullptr;            // optional
  void* module = nullptr;
};

struct CublasLtApi {
  decltype(&::cublasLtCreate) cublasLtCreate = nullptr;
  decltype(&::cublasLtDestroy) cublasLtDestroy = nullptr;
  decltype(&::cublasLtGetStatusString) cublasLtGetStatusString = nullptr;
  decltype(&::cublasLtGetVersion) cublasLtGetVersion = nullptr;
  decltype(&::cublasLtMatmulDescCreate) cublasLtMatmulDescCreate = nullptr;
  decltype(&::cublasLtMatmulDescDestroy) cublasLtMatmulDescDestroy = nullptr;
  decltype(&::cublasLtMatmulDescSetAttribute) cublasLtMatmulDescSetAttribute = nullptr;
  decltype(&::cublasLtMatrixLayoutCreate) cublasLtMatrixLayoutCreate = nullptr;
  decltype(&::cublasLtMatrixLayoutDestroy) cublasLtMatrixLayoutDestroy = nullptr;
  decltype(&::cublasLtMatrixLayoutSetAttribute) cublasLtMatrixLayoutSetAttribute = nullptr;
  decltype(&::cublasLtMatmulPreferenceCreate) cublasLtMatmulPreferenceCreate = nullptr;
  decltype(&::cublasLtMatmulPreferenceDestroy) cublasLtMatmulPreferenceDestroy = nullptr;
  decltype(&::cublasLtMatmulPreferenceSetAttribute) cublasLtMatmulPreferenceSetAttribute = nullptr;
  decltype(&::cublasLtMatmulAlgoGetHeuristic) cublasLtMatmulAlgoGetHeuristic = nullptr;
  decltype(&::cublasLtMatmulAlgoConfigGetAttribute) cublasLtMatmulAlgoConfigGetAttribute = nullptr;
  decltype(&::cublasLtMatmul) cublasLtMatmul = nullptr;
};

// Fills `table` from `module` in table order and applies the rules of the optional groups: the
// host-allocation pair is kept only whole, and cuModuleLoadData is cleared unless the whole
// kernel set is there. Throws "missing symbol <name>" for the first required entry missing.
void resolve_driver_table(void* module, CudaDriverApi& table);

// Fills `table` from `module`; throws "missing symbol <name>" for the first entry missing.
void resolve_cublaslt_table(void* module, CublasLtApi& table);

// The process's driver table, loaded at the first call: the test library when one is
// configured, else libcuda.so.1 through the system search. Null when the driver is not loaded;
// `failure`, when given, then receives the text kept from the single attempt.
const CudaDriverApi* load_cuda_driver(std::string* failure = nullptr);

// The process's cuBLASLt table, loaded at the first call: the test library when one is
// configured, else <lib_dir or module_directory()>/libcublasLt.so.13. Throws the kept failure
// text (std::runtime_error) at this and every later call when the attempt failed.
const CublasLtApi& load_cublaslt();

// zk_cublaslt_configure: replaces fake_lib and lib_dir from a configure document (null reads as
// "{}"); a text that does not parse changes nothing. A production build never takes fake_lib.
void configure_libraries(const char* config_json);

// The configured test library, read under the loading lock; empty when none.
std::string configured_fake_lib();

// The folder of this library's own file, without a trailing slash.
std::string module_directory();

// dlopen with RTLD_NOW | RTLD_LOCAL; null when the file cannot be loaded.
void* load_library(const std::string& path);

}  // namespace zk
