/*
 * Reports what the machine offers: whether the backend can run, which GPUs it can target and which
 * versions are present. backend_available tests the driver, its version and the target list in
 * that order, and the first failure becomes the reason. versions_document instead omits the key of
 * a library or driver it can't load.
 */
#include "discovery_documents.h"

#include <exception>
#include <stdexcept>

#include "heap_text.h"
#include "json_writer.h"
#include "target_record.h"

namespace zk {
namespace {

// Returns 0 even when the reason can't be built or copied, so running out of memory doesn't change
// the answer.
int32_t unavailable(char** reason, const std::string& text) {
  if (reason != nullptr) {
    try {
      *reason = heap_copy(reason_document(text));
    } catch (...) {
    }
  }
  return 0;
}

}  // namespace

std::string cuda_version_text(int version) {
  return std::to_string(version / 1000) + "." + std::to_string((version % 1000) / 10);
}

std::string cublaslt_version_text(size_t version) {
  return std::to_string(version / 10000) + "." + std::to_string((version / 100) % 100) + "." +
         std::to_string(version % 100);
}

int32_t backend_available(char** reason) {
  try {
    std::string failure;
    const CudaDriverApi* driver = load_cuda_driver(&failure);
    if (driver == nullptr) return unavailable(reason, failure);
    int version = 0;
    // Only a version the driver really reports can refuse it: a failed query or a number below 1
    // goes on to the target search. 12080 is refused as 12.8.
    if (driver->cuDriverGetVersion(&version) == CUDA_SUCCESS && version >= 1 && version <= 12999)
      return unavailable(reason, "needs an NVIDIA driver with CUDA 13; this one reports " +
                                     cuda_version_text(version));
    if (!enumerate_gpu_targets().empty()) return 1;
    return unavailable(reason, "no NVIDIA GPU could be identified");
  } catch (const std::exception& e) {
    return unavailable(reason, e.what());
  } catch (...) {
    return unavailable(reason, "cuBLASLt: unknown failure");
  }
}

std::string targets_document(const std::vector<GpuTarget>& targets) {
  JsonWriter w;
  w.begin_array();
  for (const GpuTarget& t : targets) {
    w.begin_object();
    write_target_head(w, t.key, "gpu", t.name, "NVIDIA", t.precisions);
    w.key("options");
    w.begin_object();
    w.end_object();
    write_target_device(w, t.kind, t.model, t.id);
    w.end_object();
  }
  w.end_array();
  return w.take();
}

std::string versions_document() {
  JsonWriter w;
  w.begin_object();
  try {
    const CublasLtApi& lt = load_cublaslt();
    // Formed before the key is written, so a failing load can't leave a key without its value in
    // the document.
    const std::string version = cublaslt_version_text(lt.cublasLtGetVersion());
    w.key("cublaslt");
    w.string(version);
  } catch (const std::runtime_error&) {
    // No cuBLASLt: the document names none.
  }
  if (const CudaDriverApi* driver = load_cuda_driver()) {
    int version = 0;
    if (driver->cuDriverGetVersion(&version) == CUDA_SUCCESS) {
      w.key("cuda_driver");
      w.string(cuda_version_text(version));
    }
  }
  w.end_object();
  return w.take();
}

}  // namespace zk
