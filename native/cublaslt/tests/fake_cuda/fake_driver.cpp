// The driver entry points of the test library: devices from the configuration, device memory as
// tracked host memory (copies outside a live buffer fail), streams and modules as counted objects,
// and a CPU ReLU behind the kernel entry. Every entry point can be told to return a result code.
#include <cuda.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fake_state.h"

struct CUctx_st {
  int32_t device;
};
// The id is the live stream count right after creation, so it can repeat: create two streams (1
// and 2), destroy the first, and the next one is 2 again. Tell streams apart by pointer.
struct CUstream_st {
  int64_t id;
};
struct CUmod_st {
  int64_t id;
};
struct CUfunc_st {
  int64_t id;
};

namespace {

using zkfake::State;

// One slot per device ordinal in static storage, so retaining a device twice gives the same
// pointer and no context is ever freed. The size is the bound checked in cuDevicePrimaryCtxRetain;
// change both together.
CUctx_st g_contexts[64];
[[maybe_unused]] CUfunc_st g_relu_function{1};  // unused where the kernel set is left out

// Locks the state and applies a configured result code, for the entry point `name`.
#define ZKFAKE_ENTER(name)                                   \
  State& s = zkfake::state();                                \
  std::lock_guard<std::mutex> guard(s.lock);                 \
  if (int32_t code = zkfake::injected(s, name); code != 0) { \
    return static_cast<CUresult>(code);                      \
  }

// Valid ordinals run from 0 to the number of configured devices minus one. With an empty "devices"
// list every ordinal fails.
bool valid_device(const State& s, CUdevice dev) {
  return dev >= 0 && static_cast<size_t>(dev) < s.devices.size();
}

}  // namespace

extern "C" {

CUresult cuInit(unsigned int flags) {
  // The macro declares `s` and the guard in the function's own scope, so the lock is held until
  // the return. The call is counted even when its arguments are rejected below, and an injected
  // code returns before any output or count changes.
  ZKFAKE_ENTER("cuInit");
  return flags == 0 ? CUDA_SUCCESS : CUDA_ERROR_INVALID_VALUE;
}

CUresult cuDriverGetVersion(int* version) {
  ZKFAKE_ENTER("cuDriverGetVersion");
  // Fails on every call while the flag is set, whereas an injection can let some calls through
  // first. The output stays unwritten.
  if (s.version_fails) return CUDA_ERROR_UNKNOWN;
  *version = s.cuda_version;
  return CUDA_SUCCESS;
}

CUresult cuDeviceGetCount(int* count) {
  ZKFAKE_ENTER("cuDeviceGetCount");
  *count = static_cast<int>(s.devices.size());
  return CUDA_SUCCESS;
}

CUresult cuDeviceGet(CUdevice* device, int ordinal) {
  ZKFAKE_ENTER("cuDeviceGet");
  // The handle given out is the ordinal itself, which is why the other device queries can index
  // s.devices with it directly.
  if (!valid_device(s, ordinal)) return CUDA_ERROR_INVALID_DEVICE;
  *device = ordinal;
  return CUDA_SUCCESS;
}

CUresult cuDeviceGetName(char* name, int len, CUdevice dev) {
  ZKFAKE_ENTER("cuDeviceGetName");
  if (!valid_device(s, dev) || len <= 0) return CUDA_ERROR_INVALID_VALUE;
  // snprintf cuts the text to fit and still terminates it: with len 4, "Model A" arrives as "Mod"
  // and the call succeeds.
  std::snprintf(name, static_cast<size_t>(len), "%s", s.devices[dev].name.c_str());
  return CUDA_SUCCESS;
}

CUresult cuDeviceGetUuid_v2(CUuuid* uuid, CUdevice dev) {
  ZKFAKE_ENTER("cuDeviceGetUuid_v2");
  if (!valid_device(s, dev) || !s.devices[dev].has_uuid) return CUDA_ERROR_NOT_SUPPORTED;
  // Sixteen raw bytes, not text: there is no terminator, and zero bytes are ordinary values.
  std::memcpy(uuid->bytes, s.devices[dev].uuid, 16);
  return CUDA_SUCCESS;
}

CUresult cuDeviceGetAttribute(int* value, CUdevice_attribute attribute, CUdevice dev) {
  ZKFAKE_ENTER("cuDeviceGetAttribute");
  if (!valid_device(s, dev) || s.devices[dev].attributes_fail) return CUDA_ERROR_INVALID_VALUE;
  const zkfake::Device& d = s.devices[dev];
  switch (attribute) {
    case CU_DEVICE_ATTRIBUTE_INTEGRATED:
      *value = d.integrated ? 1 : 0;
      return CUDA_SUCCESS;
    case CU_DEVICE_ATTRIBUTE_COMPUTE_CAPABILITY_MAJOR:
      *value = d.cc_major;
      return CUDA_SUCCESS;
    case CU_DEVICE_ATTRIBUTE_COMPUTE_CAPABILITY_MINOR:
      *value = d.cc_minor;
      return CUDA_SUCCESS;
    // Just the three attributes above are answered. Any other one fails and leaves *value as the
    // caller had it.
    default:
      return CUDA_ERROR_INVALID_VALUE;
  }
}

CUresult cuDeviceGetPCIBusId(char* bus_id, int len, CUdevice dev) {
  ZKFAKE_ENTER("cuDeviceGetPCIBusId");
  if (!valid_device(s, dev) || len <= 0) return CUDA_ERROR_INVALID_VALUE;
  std::snprintf(bus_id, static_cast<size_t>(len), "%s", s.devices[dev].bus_id.c_str());
  return CUDA_SUCCESS;
}

#if !ZKFAKE_NO_LUID
CUresult cuDeviceGetLuid(char* luid, unsigned int* node_mask, CUdevice dev) {
  ZKFAKE_ENTER("cuDeviceGetLuid");
  if (!valid_device(s, dev)) return CUDA_ERROR_INVALID_VALUE;
  std::memset(luid, 0, 8);
  // The ordinal plus one keeps device 0 from reporting an all-zero identifier: device 0 starts
  // with 1, device 2 with 3, and the other seven bytes stay zero.
  luid[0] = static_cast<char>(dev + 1);
  *node_mask = 1;
  return CUDA_SUCCESS;
}
#endif

CUresult cuDevicePrimaryCtxRetain(CUcontext* context, CUdevice dev) {
  ZKFAKE_ENTER("cuDevicePrimaryCtxRetain");
  // The second bound protects g_contexts, since the configuration may list more devices than it
  // has slots: ordinal 64 is refused even if such a device exists.
  if (!valid_device(s, dev) || dev >= 64) return CUDA_ERROR_INVALID_DEVICE;
  g_contexts[dev].device = dev;
  *context = &g_contexts[dev];
  // A running total rather than a number of live objects: repeated retains of one device each add
  // one.
  ++s.counts.context_retains;
  return CUDA_SUCCESS;
}

CUresult cuCtxSetCurrent(CUcontext context) {
  ZKFAKE_ENTER("cuCtxSetCurrent");
  // The current device is kept once in the shared state, not per thread. A null context stores -1,
  // which makes cuMemAlloc_v2 fail until a context is set again.
  s.current_device = context != nullptr ? context->device : -1;
  return CUDA_SUCCESS;
}

CUresult cuStreamCreate(CUstream* stream, unsigned int) {
  ZKFAKE_ENTER("cuStreamCreate");
  *stream = new CUstream_st{++s.counts.streams};
  return CUDA_SUCCESS;
}

CUresult cuStreamDestroy_v2(CUstream stream) {
  ZKFAKE_ENTER("cuStreamDestroy_v2");
  // Deleting null would be harmless, but the live count would drop for a stream that never
  // existed.
  if (stream == nullptr) return CUDA_ERROR_INVALID_HANDLE;
  delete stream;
  --s.counts.streams;
  return CUDA_SUCCESS;
}

#if !ZKFAKE_NO_STREAM_SYNC
CUresult cuStreamSynchronize(CUstream stream) {
  ZKFAKE_ENTER("cuStreamSynchronize");
  if (stream == nullptr) return CUDA_ERROR_INVALID_HANDLE;
  // There is nothing to wait for, because the copies and the kernel launch in this library finish
  // before their calls return. Counting lets a test see that the caller did synchronize.
  ++s.counts.stream_syncs;
  return CUDA_SUCCESS;
}
#endif

CUresult cuMemAlloc_v2(CUdeviceptr* address, size_t bytes) {
  ZKFAKE_ENTER("cuMemAlloc_v2");
  // A context has to be made current first, as the memory is charged to that context's device.
  if (s.current_device < 0) return CUDA_ERROR_INVALID_CONTEXT;
  zkfake::Device& d = s.devices[s.current_device];
  if (bytes == 0) return CUDA_ERROR_INVALID_VALUE;
  // Compares with the remaining room instead of adding, so a huge request cannot wrap around. With
  // memory 1000 and used 600, 400 bytes fit and 401 fail.
  if (bytes > d.memory - d.used) return CUDA_ERROR_OUT_OF_MEMORY;
  void* memory = std::calloc(1, bytes);
  if (memory == nullptr) return CUDA_ERROR_OUT_OF_MEMORY;
  // Charged only once the host allocation has succeeded, so the failure paths above have nothing
  // to undo.
  d.used += bytes;
  // The owning device is stored with the size because another device may be current when the
  // buffer is freed.
  s.buffers[reinterpret_cast<uintptr_t>(memory)] = {bytes, s.current_device};
  ++s.counts.allocations;
  *address = reinterpret_cast<CUdeviceptr>(memory);
  return CUDA_SUCCESS;
}

CUresult cuMemFree_v2(CUdeviceptr address) {
  ZKFAKE_ENTER("cuMemFree_v2");
  // Looks for the exact base address, so a pointer into the middle of a buffer, a second free and
  // address 0 are all refused.
  auto it = s.buffers.find(static_cast<uintptr_t>(address));
  if (it == s.buffers.end()) return CUDA_ERROR_INVALID_VALUE;
  // A configuration given while buffers were alive starts the device's count afresh.
  if (static_cast<size_t>(it->second.second) < s.devices.size()) {
    zkfake::Device& owner = s.devices[static_cast<size_t>(it->second.second)];
    // Clamped at zero because the values are unsigned: freeing an older 4096-byte buffer when the
    // fresh count is 100 would otherwise wrap to an enormous usage.
    owner.used = owner.used >= it->second.first ? owner.used - it->second.first : 0;
  }
  // The memory goes first because its address is read from the map entry, and erasing the entry
  // invalidates the iterator.
  std::free(reinterpret_cast<void*>(it->first));
  s.buffers.erase(it);
  --s.counts.allocations;
  return CUDA_SUCCESS;
}

CUresult cuMemcpyHtoDAsync_v2(CUdeviceptr dst, const void* src, size_t bytes, CUstream stream) {
  ZKFAKE_ENTER("cuMemcpyHtoDAsync_v2");
  // The whole destination range has to lie in one live buffer. Even a copy of zero bytes fails
  // when its address belongs to none.
  if (stream == nullptr || !zkfake::in_device_memory(s, dst, bytes))
    return CUDA_ERROR_INVALID_VALUE;
  // The bytes move before the call returns, so the source may be reused at once and copies on
  // different streams take effect in call order.
  std::memcpy(reinterpret_cast<void*>(dst), src, bytes);
  return CUDA_SUCCESS;
}

CUresult cuMemcpyDtoHAsync_v2(void* dst, CUdeviceptr src, size_t bytes, CUstream stream) {
  ZKFAKE_ENTER("cuMemcpyDtoHAsync_v2");
  // Only the device side can be checked; the host range at `dst` is the caller's responsibility.
  if (stream == nullptr || !zkfake::in_device_memory(s, src, bytes))
    return CUDA_ERROR_INVALID_VALUE;
  std::memcpy(dst, reinterpret_cast<const void*>(src), bytes);
  return CUDA_SUCCESS;
}

CUresult cuGetErrorString(CUresult error, const char** text) {
  // Never injected: it reports the injected codes.
  switch (error) {
    case CUDA_SUCCESS:
      *text = "no error";
      return CUDA_SUCCESS;
    case CUDA_ERROR_INVALID_VALUE:
      *text = "invalid argument";
      return CUDA_SUCCESS;
    case CUDA_ERROR_OUT_OF_MEMORY:
      *text = "out of memory";
      return CUDA_SUCCESS;
    case CUDA_ERROR_NOT_INITIALIZED:
      *text = "initialization error";
      return CUDA_SUCCESS;
    case CUDA_ERROR_NO_DEVICE:
      *text = "no CUDA-capable device is detected";
      return CUDA_SUCCESS;
    case CUDA_ERROR_INVALID_HANDLE:
      *text = "invalid resource handle";
      return CUDA_SUCCESS;
    case CUDA_ERROR_LAUNCH_FAILED:
      *text = "unspecified launch failure";
      return CUDA_SUCCESS;
    case CUDA_ERROR_UNKNOWN:
      *text = "unknown error";
      return CUDA_SUCCESS;
    // Codes without a text here, such as CUDA_ERROR_INVALID_IMAGE, set the pointer to null and
    // return an error, so a caller has to check before printing. The other texts are string
    // literals that must not be freed.
    default:
      *text = nullptr;
      return CUDA_ERROR_INVALID_VALUE;
  }
}

#if !ZKFAKE_NO_HOST_ALLOC
CUresult cuMemHostAlloc(void** memory, size_t bytes, unsigned int) {
  // A size of zero still asks for one byte, since calloc may return null for an empty request and
  // null has to mean failure here. The buffer is not entered in s.buffers, so it never passes as
  // device memory.
  ZKFAKE_ENTER("cuMemHostAlloc");
  *memory = std::calloc(1, bytes == 0 ? 1 : bytes);
  if (*memory == nullptr) return CUDA_ERROR_OUT_OF_MEMORY;
  ++s.counts.host_buffers;
  return CUDA_SUCCESS;
}

#if !ZKFAKE_NO_FREE_HOST
CUresult cuMemFreeHost(void* memory) {
  ZKFAKE_ENTER("cuMemFreeHost");
  std::free(memory);
  --s.counts.host_buffers;
  return CUDA_SUCCESS;
}
#endif
#endif

#if !ZKFAKE_NO_KERNEL
// Accepts the ReLU module only: PTX 7.0 for sm_75 with the entry zk_relu_s8.
CUresult cuModuleLoadData(CUmodule* module, const void* image) {
  ZKFAKE_ENTER("cuModuleLoadData");
  const char* text = static_cast<const char*>(image);
  // The image is searched as zero-terminated text, so a binary image does not fit this entry
  // point. The three fragments may stand anywhere, but their spelling and single spaces must match
  // exactly.
  if (std::strstr(text, ".version 7.0") == nullptr ||
      std::strstr(text, ".target sm_75") == nullptr ||
      std::strstr(text, ".entry zk_relu_s8") == nullptr)
    return CUDA_ERROR_INVALID_IMAGE;
  *module = new CUmod_st{++s.counts.modules};
  return CUDA_SUCCESS;
}

CUresult cuModuleGetFunction(CUfunction* function, CUmodule module, const char* name) {
  ZKFAKE_ENTER("cuModuleGetFunction");
  // Every module yields the same static function object, so the handle needs no release and
  // cuLaunchKernel can recognize it by address.
  if (module == nullptr || std::strcmp(name, "zk_relu_s8") != 0) return CUDA_ERROR_NOT_FOUND;
  *function = &g_relu_function;
  return CUDA_SUCCESS;
}

CUresult cuModuleUnload(CUmodule module) {
  ZKFAKE_ENTER("cuModuleUnload");
  if (module == nullptr) return CUDA_ERROR_INVALID_HANDLE;
  delete module;
  --s.counts.modules;
  return CUDA_SUCCESS;
}

#if !ZKFAKE_NO_LAUNCH
// zk_relu_s8(p_ptr, p_n) on the CPU: every byte with bit 7 set becomes 0.
CUresult cuLaunchKernel(CUfunction function, unsigned int grid_x, unsigned int, unsigned int,
                        unsigned int block_x, unsigned int, unsigned int, unsigned int,
                        CUstream stream, void** params, void**) {
  ZKFAKE_ENTER("cuLaunchKernel");
  // The grid and block sizes only have to be nonzero in x. They do not bound the work, which
  // follows the byte count in the second parameter.
  if (function != &g_relu_function || stream == nullptr || params == nullptr || grid_x == 0 ||
      block_x == 0)
    return CUDA_ERROR_INVALID_VALUE;
  // Each entry of params points to an argument's value, not to the buffer itself. Both are read as
  // 64 bits, so the caller must pass 8-byte variables.
  const uint64_t address = *static_cast<const uint64_t*>(params[0]);
  const uint64_t bytes = *static_cast<const uint64_t*>(params[1]);
  // The full range is checked before the first write, so a failed launch leaves the buffer
  // unchanged.
  if (!zkfake::in_device_memory(s, address, bytes)) return CUDA_ERROR_LAUNCH_FAILED;
  auto* p = reinterpret_cast<uint8_t*>(address);
  // Bit 7 is the sign of an int8: 0xFB (-5) and 0x80 (-128) become 0, while 0x7F (127) stays.
  for (uint64_t i = 0; i < bytes; ++i)
    if (p[i] & 0x80) p[i] = 0;
  ++s.counts.kernel_launches;
  return CUDA_SUCCESS;
}
#endif
#endif

// The identity hook: the configured adapter key, model and PCI device id.
int32_t zkfake_identity(int32_t ordinal, int32_t* pci_device_id, char* adapter_key,
                        int32_t key_size, char* model, int32_t model_size) {
  // Does not use ZKFAKE_ENTER because its result is 1 or 0, not a CUresult. It is therefore
  // neither counted nor open to injection, and on 0 the outputs are untouched.
  State& s = zkfake::state();
  std::lock_guard<std::mutex> guard(s.lock);
  if (!valid_device(s, ordinal) || !s.devices[ordinal].identified) return 0;
  const zkfake::Device& d = s.devices[ordinal];
  *pci_device_id = d.pci_id;
  std::snprintf(adapter_key, static_cast<size_t>(key_size), "%s", d.adapter_key.c_str());
  std::snprintf(model, static_cast<size_t>(model_size), "%s", d.model.c_str());
  return 1;
}

// Replaces the configuration (see fake_state.h) and clears the counts.
void zkfake_configure(const char* json) {
  State& s = zkfake::state();
  // Held over the whole replacement, so no entry point can see a half-built configuration.
  std::lock_guard<std::mutex> guard(s.lock);
  zkfake::configure(s, json);
}

// What is alive and how often things happened, as one JSON object written into `out`.
int32_t zkfake_counts(char* out, int32_t size) {
  State& s = zkfake::state();
  std::lock_guard<std::mutex> guard(s.lock);
  const zkfake::Counts& c = s.counts;
  // snprintf returns the full length without the terminator, even when the text was cut. A result
  // of `size` or more means the buffer was too small.
  const int n = std::snprintf(
      out, static_cast<size_t>(size),
      "{\"allocations\":%lld,\"streams\":%lld,\"lt_handles\":%lld,\"descs\":%lld,"
      "\"layouts\":%lld,\"preferences\":%lld,\"modules\":%lld,\"host_buffers\":%lld,"
      "\"context_retains\":%lld,\"stream_syncs\":%lld,\"matmuls\":%lld,\"kernel_launches\":%lld}",
      static_cast<long long>(c.allocations), static_cast<long long>(c.streams),
      static_cast<long long>(c.lt_handles), static_cast<long long>(c.descs),
      static_cast<long long>(c.layouts), static_cast<long long>(c.preferences),
      static_cast<long long>(c.modules), static_cast<long long>(c.host_buffers),
      static_cast<long long>(c.context_retains), static_cast<long long>(c.stream_syncs),
      static_cast<long long>(c.matmuls), static_cast<long long>(c.kernel_launches));
  return n;
}

}  // extern "C"
