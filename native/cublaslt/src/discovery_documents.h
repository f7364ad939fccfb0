// The documents of the three discovery exports: availability's reason, the targets and the
// versions.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "gpu_targets.h"

namespace zk {

// zk_backend_available: 1 when the driver loads, reports CUDA 13 or later (or no version) and
// a target exists; otherwise 0 with the reason document stored through `reason` when not null.
int32_t backend_available(char** reason);

// The targets document of `targets` (compact JSON).
std::string targets_document(const std::vector<GpuTarget>& targets);

// The versions document: "cublaslt" with the loaded library's version when it loads, then
// "cuda_driver" when the driver gives its version.
std::string versions_document();

// A driver version as "<major>.<minor>" (12080 gives "12.8").
std::string cuda_version_text(int version);

// cublasLtGetVersion's number as "<major>.<minor>.<patch>" (130100 gives "13.1.0").
std::string cublaslt_version_text(size_t version);

}  // namespace zk
