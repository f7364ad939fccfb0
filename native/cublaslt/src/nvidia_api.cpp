/*
 * Loads the CUDA driver and cuBLASLt at run time and resolves their functions into tables that the
 * rest of the library calls through. Configuration has to come before the first load, because each
 * library is attempted once and the outcome, including the failure text, is kept for the process.
 * One lock covers the settings and both attempts. The driver loader reports failure by returning
 * null, the cuBLASLt loader by throwing. A configured test library takes the place of both.
 */
#include "nvidia_api.h"

#include <dlfcn.h>

#include <mutex>
#include <stdexcept>

#include "json_value.h"

namespace zk {
namespace {

// The loading lock guards the configuration and both single load attempts.
std::mutex& loading_lock() {
  static std::mutex lock;
  return lock;
}

// An empty fake_lib selects the real libraries; an empty lib_dir means the folder this library was
// loaded from.
struct Settings {
  std::string fake_lib;
  std::string lib_dir;
};

Settings& settings() {
  static Settings value;
  return value;
}

// The outcome of a single load attempt. The table may be partly filled after a failure, so it is
// handed out just when loaded is true.
template <typename T>
struct LoadState {
  bool attempted = false;
  bool loaded = false;
  std::string failure;
  T table;
};

LoadState<CudaDriverApi>& driver_state() {
  static LoadState<CudaDriverApi> state;
  return state;
}

LoadState<CublasLtApi>& cublaslt_state() {
  static LoadState<CublasLtApi> state;
  return state;
}

// A missing required symbol throws and so fails the whole load. A missing optional one leaves the
// slot null, which has to be tested before a call.
template <typename F>
void resolve(void* module, F& slot, const char* name, bool required) {
  slot = reinterpret_cast<F>(dlsym(module, name));
  if (slot == nullptr && required) throw std::runtime_error(std::string("missing symbol ") + name);
}

constexpr const char* kCublasLtFile = "libcublasLt.so.13";

}  // namespace

void resolve_driver_table(void* module, CudaDriverApi& t) {
  t.module = module;
  resolve(module, t.cuInit, "cuInit", true);
  resolve(module, t.cuDriverGetVersion, "cuDriverGetVersion", true);
  resolve(module, t.cuDeviceGetCount, "cuDeviceGetCount", true);
  resolve(module, t.cuDeviceGet, "cuDeviceGet", true);
  resolve(module, t.cuDeviceGetName, "cuDeviceGetName", true);
  resolve(module, t.cuDeviceGetUuid_v2, "cuDeviceGetUuid_v2", true);
  resolve(module, t.cuDeviceGetAttribute, "cuDeviceGetAttribute", true);
  resolve(module, t.cuDeviceGetPCIBusId, "cuDeviceGetPCIBusId", true);
  resolve(module, t.cuDeviceGetLuid, "cuDeviceGetLuid", false);
  resolve(module, t.cuDevicePrimaryCtxRetain, "cuDevicePrimaryCtxRetain", true);
  resolve(module, t.cuCtxSetCurrent, "cuCtxSetCurrent", true);
  resolve(module, t.cuStreamCreate, "cuStreamCreate", true);
  resolve(module, t.cuStreamDestroy_v2, "cuStreamDestroy_v2", true);
  resolve(module, t.cuStreamSynchronize, "cuStreamSynchronize", true);
  resolve(module, t.cuMemAlloc_v2, "cuMemAlloc_v2", true);
  resolve(module, t.cuMemFree_v2, "cuMemFree_v2", true);
  resolve(module, t.cuMemcpyHtoDAsync_v2, "cuMemcpyHtoDAsync_v2", true);
  resolve(module, t.cuMemcpyDtoHAsync_v2, "cuMemcpyDtoHAsync_v2", true);
  resolve(module, t.cuGetErrorString, "cuGetErrorString", true);
  // From here on the symbols are optional: a driver without them still loads, with the features
  // that need them switched off below.
  resolve(module, t.cuMemHostAlloc, "cuMemHostAlloc", false);
  resolve(module, t.cuMemFreeHost, "cuMemFreeHost", false);
  resolve(module, t.cuModuleLoadData, "cuModuleLoadData", false);
  resolve(module, t.cuModuleGetFunction, "cuModuleGetFunction", false);
  resolve(module, t.cuModuleUnload, "cuModuleUnload", false);
  resolve(module, t.cuLaunchKernel, "cuLaunchKernel", false);
  // Pinned host memory is offered exactly when cuMemHostAlloc is set, the GPU ReLU kernel
  // exactly when cuModuleLoadData is set.
  if (t.cuMemHostAlloc == nullptr || t.cuMemFreeHost == nullptr) {
    // Memory from cuMemHostAlloc has to be released with cuMemFreeHost, so one without the other
    // is of no use.
    t.cuMemHostAlloc = nullptr;
    t.cuMemFreeHost = nullptr;
  }
  // Test cuModuleLoadData, not the other kernel pointers: if just cuLaunchKernel is missing,
  // cuModuleGetFunction and cuModuleUnload stay set.
  if (t.cuModuleGetFunction == nullptr || t.cuModuleUnload == nullptr ||
      t.cuLaunchKernel == nullptr)
    t.cuModuleLoadData = nullptr;
}

void resolve_cublaslt_table(void* module, CublasLtApi& t) {
  resolve(module, t.cublasLtCreate, "cublasLtCreate", true);
  resolve(module, t.cublasLtDestroy, "cublasLtDestroy", true);
  resolve(module, t.cublasLtGetStatusString, "cublasLtGetStatusString", true);
  resolve(module, t.cublasLtGetVersion, "cublasLtGetVersion", true);
  resolve(module, t.cublasLtMatmulDescCreate, "cublasLtMatmulDescCreate", true);
  resolve(module, t.cublasLtMatmulDescDestroy, "cublasLtMatmulDescDestroy", true);
  resolve(module, t.cublasLtMatmulDescSetAttribute, "cublasLtMatmulDescSetAttribute", true);
  resolve(module, t.cublasLtMatrixLayoutCreate, "cublasLtMatrixLayoutCreate", true);
  resolve(module, t.cublasLtMatrixLayoutDestroy, "cublasLtMatrixLayoutDestroy", true);
  resolve(module, t.cublasLtMatrixLayoutSetAttribute, "cublasLtMatrixLayoutSetAttribute", true);
  resolve(module, t.cublasLtMatmulPreferenceCreate, "cublasLtMatmulPreferenceCreate", true);
  resolve(module, t.cublasLtMatmulPreferenceDestroy, "cublasLtMatmulPreferenceDestroy", true);
  resolve(module, t.cublasLtMatmulPreferenceSetAttribute, "cublasLtMatmulPreferenceSetAttribute",
          true);
  resolve(module, t.cublasLtMatmulAlgoGetHeuristic, "cublasLtMatmulAlgoGetHeuristic", true);
  resolve(module, t.cublasLtMatmulAlgoConfigGetAttribute, "cublasLtMatmulAlgoConfigGetAttribute",
          true);
  resolve(module, t.cublasLtMatmul, "cublasLtMatmul", true);
}

void* load_library(const std::string& path) {
  // RTLD_NOW makes unresolved function references fail here instead of at a later call. RTLD_LOCAL
  // keeps the library's symbols out of the global scope, so they are looked up through the
  // returned handle.
  return dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
}

// Passes dladdr the address of this very function to learn which file contains it, then drops the
// file name: "/opt/zk/libx.so" gives "/opt/zk".
std::string module_directory() {
  Dl_info info{};
  if (dladdr(reinterpret_cast<void*>(&module_directory), &info) == 0 || info.dli_fname == nullptr)
    return "";
  const std::string path = info.dli_fname;
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(0, slash);
}

const CudaDriverApi* load_cuda_driver(std::string* failure) {
  std::lock_guard<std::mutex> guard(loading_lock());
  LoadState<CudaDriverApi>& state = driver_state();
  if (!state.attempted) {
    // Marked before the work starts, so a failure is final: later calls skip the attempt and
    // report the stored text.
    state.attempted = true;
    try {
      const std::string& fake_lib = settings().fake_lib;
      // By soname only: the system search, never a copy beside this library or the program.
      void* module = fake_lib.empty() ? load_library("libcuda.so.1") : load_library(fake_lib);
      if (module == nullptr) throw std::runtime_error("no NVIDIA driver");
      state.table.module = module;
      resolve_driver_table(module, state.table);
      // The driver API requires cuInit before its other device calls, so the table is not released
      // to callers until it succeeds.
      if (state.table.cuInit(0) != CUDA_SUCCESS) throw std::runtime_error("no usable NVIDIA GPU");
      state.loaded = true;
    } catch (const std::exception& e) {
      state.failure = e.what();
    }
  }
  if (state.loaded) return &state.table;
  if (failure != nullptr) *failure = state.failure;
  return nullptr;
}

// Throws the stored text on every call after a failed attempt. On success the reference points to
// static storage and stays valid.
const CublasLtApi& load_cublaslt() {
  std::lock_guard<std::mutex> guard(loading_lock());
  LoadState<CublasLtApi>& state = cublaslt_state();
  if (!state.attempted) {
    state.attempted = true;
    try {
      const Settings& s = settings();
      void* module = nullptr;
      if (!s.fake_lib.empty()) {
        module = load_library(s.fake_lib);
      } else {
        // The path contains a slash, so dlopen opens exactly this file and does not search the
        // system folders for it.
        const std::string folder = s.lib_dir.empty() ? module_directory() : s.lib_dir;
        module = load_library(folder + "/" + kCublasLtFile);
      }
      if (module == nullptr)
        throw std::runtime_error(std::string("cuBLASLt not found: ") + kCublasLtFile);
      resolve_cublaslt_table(module, state.table);
      state.loaded = true;
    } catch (const std::exception& e) {
      state.failure = e.what();
    }
  }
  if (!state.loaded) throw std::runtime_error(state.failure);
  return state.table;
}

// Malformed JSON leaves the current settings alone, while null counts as "{}" and resets both to
// empty, as does leaving a member out. A library whose load was already attempted is not affected
// by a change.
void configure_libraries(const char* config_json) {
  bool ok = false;
  const JsonValue config = parse_json(config_json != nullptr ? config_json : "{}", &ok);
  if (!ok) return;
  std::lock_guard<std::mutex> guard(loading_lock());
  // Test libraries stand in for the NVIDIA libraries only in development builds.
  settings().fake_lib = ZK_CUBLASLT_PRODUCTION ? "" : member_text(config, "fake_lib", "");
  settings().lib_dir = member_text(config, "lib_dir", "");
}

// Returns a copy, so the caller holds no reference to a setting that may change once the lock is
// released. The mutex is not recursive, so code already holding it, like the two loaders, reads
// settings() directly.
std::string configured_fake_lib() {
  std::lock_guard<std::mutex> guard(loading_lock());
  return settings().fake_lib;
}

}  // namespace zk
