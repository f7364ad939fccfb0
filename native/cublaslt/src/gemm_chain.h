// One inference of a session's GEMM chain on the GPU, along the session's current path and plan,
// and the device state it needs: the weights in the path's orientation and the workspace.
#pragma once

#include <cublasLt.h>

#include <cstdint>

#include "session.h"

namespace zk {

// Uploads `input` (act_bytes bytes in the device format), runs every layer with its ReLU and
// downloads the result into `output` (act_bytes bytes); returns when it is on the host. The
// stream is waited on 2·L + 1 times on a host-ReLU path, once otherwise. Throws the labelled
// CUDA and cuBLASLt failures and "no GPU ReLU kernel".
void run_gemm_chain(CublasLtSession& session, const cublasLtMatmulAlgo_t& algo,
                    const uint8_t* input, uint8_t* output);

// Puts the weights on the device in the orientation `path` needs unless they are already there.
// Throws "weights no longer at hand" when that needs the released host copy.
void upload_weights(CublasLtSession& session, const GemmPath& path);

// Makes the workspace at least `bytes` long; it only grows.
void ensure_workspace(CublasLtSession& session, uint64_t bytes);

// The ReLU kernel's grid: ceil(bytes / 256) blocks of 256 threads, at least 1, at most 4096.
uint32_t relu_grid(uint64_t bytes);

}  // namespace zk
