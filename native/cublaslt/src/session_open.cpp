/*
 * Builds a session in stages, each relying on earlier ones: driver table, target, parsed
 * documents, precision, device, model, tuning. A failing stage throws, and open_session turns the
 * exception into a null result with a text. A unique_ptr owns the session until the end, so a
 * throw after its creation runs the destructor, which releases what was built.
 */
#include "session_open.h"

#include <exception>
#include <stdexcept>

#include "checks.h"
#include "gemm_model.h"
#include "heap_text.h"
#include "json_value.h"
#include "relu_kernel.h"
#include "tuning.h"

namespace zk {
namespace {

// The ReLU kernel for the 8-bit formats when the driver offers the kernel set; without it the
// GPU-ReLU paths are left out, so nothing here fails.
void load_relu_kernel(CublasLtSession& s) {
  const CudaDriverApi& d = *s.driver;
  // This one test covers the whole kernel set, because resolve_driver_table clears the entry when
  // a sibling is absent.
  if (d.cuModuleLoadData == nullptr) return;
  CUmodule module = nullptr;
  if (d.cuModuleLoadData(&module, kReluKernelPtx) != CUDA_SUCCESS || module == nullptr) return;
  CUfunction function = nullptr;
  if (d.cuModuleGetFunction(&function, module, "zk_relu_s8") == CUDA_SUCCESS &&
      function != nullptr) {
    // Both fields are set together, so a non-null relu_module implies a non-null relu_function.
    s.relu_module = module;
    s.relu_function = function;
  } else {
    d.cuModuleUnload(module);
  }
}

}  // namespace

void open_on_device(CublasLtSession& s, const JsonValue& variant) {
  const CudaDriverApi& d = *s.driver;
  CUdevice device = 0;
  check_cuda(d, d.cuDeviceGet(&device, s.target->ordinal), "cuDeviceGet");
  check_cuda(d, d.cuDevicePrimaryCtxRetain(&s.context, device), "context");
  // A cuBLASLt handle is tied to the context current at its creation, so this has to come before
  // cublasLtCreate.
  make_context_current(s);
  s.lt = &load_cublaslt();
  check_cublaslt(s.lt->cublasLtCreate(&s.lt_handle), "cublasLtCreate");
  load_gemm_model(s, variant);
  if (s.precision == kFp8 || s.precision == kA8w8) load_relu_kernel(s);
}

void* open_session(const char* key, const char* variant_json, const char* options_json,
                   char** err) {
  try {
    std::string failure;
    const CudaDriverApi* driver = load_cuda_driver(&failure);
    if (driver == nullptr) throw std::runtime_error(failure);
    const std::string wanted = key != nullptr ? key : "";
    const GpuTarget* target = nullptr;
    for (const GpuTarget& t : enumerate_gpu_targets()) {
      if (t.key == wanted) {
        // The session keeps this pointer, so the list must outlive it.
        target = &t;
        break;
      }
    }
    if (target == nullptr) throw std::runtime_error("unknown target " + wanted);
    bool variant_ok = false;
    bool options_ok = false;
    const JsonValue variant =
        parse_json(variant_json != nullptr ? variant_json : "{}", &variant_ok);
    const JsonValue options =
        parse_json(options_json != nullptr ? options_json : "{}", &options_ok);
    if (!variant_ok || !options_ok) throw std::runtime_error("cublaslt: malformed JSON");

    auto session = std::make_unique<CublasLtSession>();
    session->target = target;
    session->driver = driver;
    session->precision_name = member_text(variant, "precision", "");
    session->precision = parse_precision(session->precision_name);
    open_on_device(*session, variant);
    tune_session(*session, variant, options);
    // From here the caller owns the session; it must be cast back to CublasLtSession before
    // deletion, or the destructor would not run.
    return session.release();
  } catch (const std::exception& e) {
    store_failure(err, e.what());
  } catch (...) {
    store_failure(err, nullptr);
  }
  return nullptr;
}

}  // namespace zk
