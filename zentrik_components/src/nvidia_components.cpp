/*
 * Adds substitute CUDA targets to a list of backend and target pairs, so that a plan can count
 * CUDA files early. The pairs are scanned by backend name: "cublaslt" pairs ask for the additions
 * and the first "onnxruntime" backend receives them.
 */
#include "nvidia_components.h"

#include <dlfcn.h>

namespace zentrik {
namespace {

bool isBackend(const BackendTarget& pair, const char* name) {
  return pair.first != nullptr && pair.first->name() == name;
}

bool runsOnCuda(const Target& target) {
  const Json* ep = find(target.options, "ep");
  return ep != nullptr && ep->is_string() &&
         ep->get_ref<const std::string&>() == "CUDAExecutionProvider";
}

}  // namespace

bool nvidiaDriverPresent() {
  // Kept loaded on purpose: the driver library is loaded once per process anyway.
  return ::dlopen("libcuda.so.1", RTLD_NOW | RTLD_LOCAL) != nullptr;
}

bool wantsNvidiaFiles(const std::vector<BackendTarget>& pairs) {
  for (const BackendTarget& pair : pairs)
    if (isBackend(pair, "cublaslt")) return true;
  return false;
}

Target cudaStandInTarget(const Target& cublaslt) {
  Target target;
  target.backend = "onnxruntime";
  target.key = "cuda-" + cublaslt.key;
  target.role = "gpu";
  target.name = cublaslt.device.model + " (CUDA)";
  target.precisions = {"fp16", "fp32", "tf32"};
  target.vendor = "nvidia";
  target.options = Json::object({{"ep", "CUDAExecutionProvider"}});
  target.device = cublaslt.device;
  return target;
}

std::vector<BackendTarget> withCudaStandIns(const std::vector<BackendTarget>& pairs) {
  std::shared_ptr<Backend> ort;
  for (const BackendTarget& pair : pairs) {
    if (!isBackend(pair, "onnxruntime")) continue;
    // The substitutes share this backend object with the pairs that already hold it.
    if (!ort) ort = pair.first;
    // One real CUDA target is enough to drop every substitute, even when several cuBLASLt pairs
    // exist.
    if (runsOnCuda(pair.second)) return pairs;
  }
  if (!ort) return pairs;
  // Appending goes to a copy because the loop below still iterates over the original.
  std::vector<BackendTarget> extended = pairs;
  for (const BackendTarget& pair : pairs)
    if (isBackend(pair, "cublaslt")) extended.emplace_back(ort, cudaStandInTarget(pair.second));
  return extended;
}

}  // namespace zentrik
