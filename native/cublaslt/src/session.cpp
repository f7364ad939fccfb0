/*
 * Maps precision names to codes and element sizes, and tears a session down. The destructor makes
 * the session's context current and hands over to release_device_objects, which tests for null and
 * zero, so a session that failed half-way through opening can be destroyed too. Driver objects go
 * first and cuBLASLt ones after them, with the handle last.
 */
#include "session.h"

#include <stdexcept>

#include "checks.h"

namespace zk {

int32_t parse_precision(const std::string& name) {
  if (name == "fp16") return kFp16;
  if (name == "bf16") return kBf16;
  if (name == "tf32") return kTf32;
  if (name == "fp8") return kFp8;
  if (name == "a8w8") return kA8w8;
  throw std::runtime_error("unsupported precision " + name);
}

uint64_t element_bytes(int32_t precision) {
  switch (precision) {
    case kFp16:
    case kBf16:
      return 2;
    case kTf32:
      return 4;
    // Both 8-bit formats land here, as would an unknown code.
    default:
      return 1;
  }
}

void make_context_current(const CublasLtSession& session) {
  check_cuda(*session.driver, session.driver->cuCtxSetCurrent(session.context), "cuCtxSetCurrent");
}

void CublasLtSession::release_device_objects() noexcept {
  // Result codes are ignored; the first failure raised abandons the rest.
  try {
    const CudaDriverApi& d = *driver;
    staging[0].release();
    staging[1].release();
    if (relu_module != nullptr && d.cuModuleUnload != nullptr) d.cuModuleUnload(relu_module);
    for (CUdeviceptr w : weights)
      if (w != 0) d.cuMemFree_v2(w);
    for (CUdeviceptr p : {act[0], act[1], c16, scales_dev, workspace})
      if (p != 0) d.cuMemFree_v2(p);
    if (stream != nullptr) d.cuStreamDestroy_v2(stream);
    // Without cuBLASLt objects the table is not asked for, since load_cublaslt may load the
    // library or throw.
    if (descs.empty() && layout_a == nullptr && layout_b == nullptr && layout_c == nullptr &&
        layout_d == nullptr && lt_handle == nullptr)
      return;
    const CublasLtApi& lt = load_cublaslt();
    for (cublasLtMatmulDesc_t desc : descs) lt.cublasLtMatmulDescDestroy(desc);
    for (cublasLtMatrixLayout_t layout : {layout_a, layout_b, layout_c, layout_d})
      if (layout != nullptr) lt.cublasLtMatrixLayoutDestroy(layout);
    if (lt_handle != nullptr) lt.cublasLtDestroy(lt_handle);
  } catch (...) {
  }
}

CublasLtSession::~CublasLtSession() {
  // The context is set below because the destroying thread may have another one current, or none.
  if (driver == nullptr) return;
  if (context != nullptr) driver->cuCtxSetCurrent(context);
  release_device_objects();
}

}  // namespace zk
