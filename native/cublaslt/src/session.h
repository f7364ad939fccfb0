// The cuBLASLt session: one GEMM model in one precision, made ready on one GPU target.
#pragma once

#include <cublasLt.h>
#include <cuda.h>

#include <cstdint>
#include <string>
#include <vector>

#include "gemm_path.h"
#include "gpu_targets.h"
#include "nvidia_api.h"
#include "staging_buffer.h"

namespace zk {

enum Precision : int32_t {
  kFp16 = 0,
  kBf16 = 1,
  kTf32 = 2,
  kFp8 = 3,
  kA8w8 = 4,
};

// The precision code of an exact, case-sensitive name; throws "unsupported precision <name>".
int32_t parse_precision(const std::string& name);

// Bytes of one element of a GEMM file's weights (and of the device activations) per precision.
uint64_t element_bytes(int32_t precision);

struct CublasLtSession {
  CublasLtSession() = default;
  CublasLtSession(const CublasLtSession&) = delete;
  CublasLtSession& operator=(const CublasLtSession&) = delete;
  // The teardown: every device buffer, the stream, the kernel module, the descriptors, the
  // layouts and the cuBLASLt handle are released; the primary context stays retained.
  ~CublasLtSession();

  const GpuTarget* target = nullptr;
  const CudaDriverApi* driver = nullptr;
  const CublasLtApi* lt = nullptr;  // the process-wide table, set when the handle is created
  CUcontext context = nullptr;
  CUstream stream = nullptr;
  cublasLtHandle_t lt_handle = nullptr;
  int32_t precision = 0;
  std::string precision_name;
  int32_t m = 0;
  int32_t k = 0;
  int32_t layers = 0;
  uint64_t act_bytes = 0;
  std::vector<float> x_scales;
  std::vector<float> w_scales;
  std::vector<CUdeviceptr> weights;
  CUdeviceptr act[2] = {0, 0};
  CUdeviceptr c16 = 0;
  CUdeviceptr scales_dev = 0;
  CUdeviceptr workspace = 0;
  uint64_t workspace_bytes = 0;
  std::vector<cublasLtMatmulDesc_t> descs;
  cublasLtMatrixLayout_t layout_a = nullptr;
  cublasLtMatrixLayout_t layout_b = nullptr;
  cublasLtMatrixLayout_t layout_c = nullptr;
  cublasLtMatrixLayout_t layout_d = nullptr;
  GemmPath path;
  cublasLtMatmulAlgo_t algo{};
  int32_t algo_id = -1;
  std::string candidates_json = "[]";
  HostStagingBuffer staging[2];
  bool pinned = false;
  std::vector<uint8_t> host_weights;
  bool weights_transposed = false;
  bool weights_uploaded = false;
  CUmodule relu_module = nullptr;
  CUfunction relu_function = nullptr;
  double host_relu_seconds = 0;

 private:
  void release_device_objects() noexcept;
};

// cuCtxSetCurrent of the session's context, checked with the label "cuCtxSetCurrent".
void make_context_current(const CublasLtSession& session);

}  // namespace zk
