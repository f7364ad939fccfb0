// Whether a machine wants the NVIDIA library components, and the substitute CUDA targets that let
// a plan count the files of ONNX Runtime's CUDA steps before its CUDA provider can be loaded.
#pragma once

#include <memory>
#include <utility>
#include <vector>

#include "suite/backend.h"
#include "suite/target.h"

namespace zentrik {

// True when the system's NVIDIA driver library "libcuda.so.1" can be loaded; it stays loaded. A
// load failure is false.
bool nvidiaDriverPresent();

// True when any pair belongs to the backend named "cublaslt".
bool wantsNvidiaFiles(const std::vector<BackendTarget>& pairs);

// The ONNX Runtime CUDA target that stands in for a cuBLASLt target: key "cuda-<key>", role
// "gpu", name "<device model> (CUDA)", precisions fp16, fp32, tf32, vendor "nvidia", options
// {"ep": "CUDAExecutionProvider"} and the cuBLASLt target's device.
Target cudaStandInTarget(const Target& cublaslt);

// The pairs, followed by one substitute CUDA target on the first "onnxruntime" backend per
// cuBLASLt pair, in order; unchanged without an ONNX Runtime backend or when an ONNX Runtime
// target on CUDAExecutionProvider is there already.
std::vector<BackendTarget> withCudaStandIns(const std::vector<BackendTarget>& pairs);

}  // namespace zentrik
