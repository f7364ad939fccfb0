/*
 * Turns failing CUDA and cuBLASLt status codes into exceptions and hands failure text to callers
 * of the exports; a success code returns before any text is looked up.
 */
#include "checks.h"

#include <stdexcept>
#include <string>

#include "heap_text.h"

namespace zk {

void check_cuda(const CudaDriverApi& driver, CUresult result, const char* label) {
  if (result == CUDA_SUCCESS) return;
  // Stays null when the driver table has no cuGetErrorString, which selects the decimal code
  // below.
  const char* text = nullptr;
  if (driver.cuGetErrorString != nullptr) driver.cuGetErrorString(result, &text);
  throw std::runtime_error(std::string(label) + ": " +
                           (text != nullptr ? std::string(text) : std::to_string(result)));
}

void check_cublaslt(cublasStatus_t status, const char* label) {
  if (status == CUBLAS_STATUS_SUCCESS) return;
  const char* text = load_cublaslt().cublasLtGetStatusString(status);
  throw std::runtime_error(std::string(label) + ": " +
                           (text != nullptr ? std::string(text) : std::to_string(status)));
}

void store_failure(char** err, const char* text) noexcept {
  store_error_noexcept(err, text != nullptr && *text != '\0' ? text : "cuBLASLt: unknown failure");
}

}  // namespace zk
