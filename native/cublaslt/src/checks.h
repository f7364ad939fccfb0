// Failures of NVIDIA calls as labelled run-time errors: "<label>: <the library's text>", and
// the failure text an export answers.
#pragma once

#include <cublasLt.h>
#include <cuda.h>

#include "nvidia_api.h"

namespace zk {

// Nothing for 0; otherwise throws "<label>: " and cuGetErrorString's text, or the code in
// decimal when the driver gives none.
void check_cuda(const CudaDriverApi& driver, CUresult result, const char* label);

// Nothing for 0; otherwise throws "<label>: " and cublasLtGetStatusString's text (through
// load_cublaslt), or the status in decimal when there is none.
void check_cublaslt(cublasStatus_t status, const char* label);

// Stores the text of a failure that an export answers through `err` (when not null): `text`, or
// "cuBLASLt: unknown failure" when it is null or empty. Gives up silently when memory runs out.
void store_failure(char** err, const char* text) noexcept;

}  // namespace zk
