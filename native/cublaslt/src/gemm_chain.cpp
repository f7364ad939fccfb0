/*
 * Runs a session's chain of matrix multiplications on one CUDA stream, alternating between two
 * activation buffers. Each layer multiplies the activations by its own weights, then applies ReLU
 * in a kernel or on the host when the path asks for a separate step. run_gemm_chain takes the
 * weights and workspace as it finds them, so upload_weights and ensure_workspace must have
 * prepared them for the current path and plan.
 */
#include "gemm_chain.h"

#include <algorithm>
#include <stdexcept>
#include <utility>
#include <vector>

#include "checks.h"
#include "conversions.h"
#include "gemm_model.h"
#include "monotonic_clock.h"

namespace zk {

// Rounds up to whole blocks: 256 bytes need 1 block and 257 need 2. From 1,048,576 bytes on, the
// grid stays at 4096.
uint32_t relu_grid(uint64_t bytes) {
  return static_cast<uint32_t>(std::clamp<uint64_t>((bytes + 255) / 256, 1, 4096));
}

void run_gemm_chain(CublasLtSession& s, const cublasLtMatmulAlgo_t& algo, const uint8_t* input,
                    uint8_t* output) {
  const CudaDriverApi& d = *s.driver;
  // The table is taken from the session, not through load_cublaslt's lock, once per run.
  const CublasLtApi& lt = *s.lt;
  // The copy is asynchronous, so `input` must stay valid until the stream is next waited on.
  check_cuda(d, d.cuMemcpyHtoDAsync_v2(s.act[0], input, s.act_bytes, s.stream), "upload");
  const uint16_t half_one = 0x3c00;
  const uint16_t half_zero = 0;
  const float one = 1.0f;
  const float zero = 0.0f;
  for (int32_t i = 0; i < s.layers; ++i) {
    const size_t layer = static_cast<size_t>(i);
    // The buffers swap roles at every layer: layer 0 reads act[0] and writes act[1], layer 1 goes
    // back. After L layers the result is in act[L % 2].
    const CUdeviceptr act_in = s.act[i % 2];
    const CUdeviceptr act_out = s.act[1 - i % 2];
    const bool swap = s.path.layout == kTnSwap;
    const CUdeviceptr a = swap ? s.weights[layer] : act_in;
    const CUdeviceptr b = swap ? act_in : s.weights[layer];
    // fp8 multiplies into the separate 16-bit matrix c16 before its result reaches act_out; the
    // other precisions pass the same buffer as C and D.
    const CUdeviceptr c = s.precision == kFp8 ? s.c16 : act_out;
    float scaled_alpha = one;
    const void* alpha = &one;
    const void* beta = &zero;
    if (s.precision == kFp16) {
      alpha = &half_one;
      beta = &half_zero;
    } else if (s.precision == kA8w8) {
      // Rescales the integer products to the next layer's activation scale. With w = 0.02, x = 0.5
      // and a next scale of 0.1, alpha is 0.1, so a sum of 500 is stored as 50.
      scaled_alpha = s.w_scales[layer] * s.x_scales[layer] / s.x_scales[layer + 1];
      alpha = &scaled_alpha;
    }
    check_cublaslt(
        lt.cublasLtMatmul(s.lt_handle, s.descs[layer], alpha, reinterpret_cast<const void*>(a),
                          s.layout_a, reinterpret_cast<const void*>(b), s.layout_b, beta,
                          reinterpret_cast<const void*>(c), s.layout_c,
                          reinterpret_cast<void*>(act_out), s.layout_d, &algo,
                          reinterpret_cast<void*>(s.workspace), s.workspace_bytes, s.stream),
        "cublasLtMatmul");
    if (s.path.relu == kReluGpu) {
      if (s.relu_function == nullptr) throw std::runtime_error("no GPU ReLU kernel");
      // `params` holds the addresses of these two locals. The launch follows the multiplication on
      // the same stream, so it needs no wait in between.
      uint64_t address = act_out;
      uint64_t bytes = s.act_bytes;
      void* params[] = {&address, &bytes};
      check_cuda(d,
                 d.cuLaunchKernel(s.relu_function, relu_grid(bytes), 1, 1, 256, 1, 1, 0, s.stream,
                                  params, nullptr),
                 "ReLU kernel");
    } else if (s.path.relu == kReluHost) {
      check_cuda(d, d.cuMemcpyDtoHAsync_v2(s.staging[0].data(), act_out, s.act_bytes, s.stream),
                 "download");
      // The host may read the staging buffer only once the download has finished; waiting before
      // t0 also keeps the transfer out of the ReLU time.
      check_cuda(d, d.cuStreamSynchronize(s.stream), "sync");
      const int64_t t0 = monotonic_ns();
      if (s.path.layout == kTnCol) {
        // On this path the result arrives as k rows of m one-byte elements. Transposing it and
        // swapping the buffers leaves m rows of k in staging[0], the order the next layer is
        // given.
        transpose_copy(s.staging[0].data(), s.staging[1].data(), static_cast<uint64_t>(s.k),
                       static_cast<uint64_t>(s.m), 1);
        std::swap(s.staging[0], s.staging[1]);
      }
      uint8_t* bytes = s.staging[0].data();
      // Bit 7 is the sign in both int8 and fp8, so clearing such bytes is a ReLU for either: -3 is
      // 0xfd and becomes 0. The test works per byte and would corrupt wider elements.
      for (uint64_t j = 0; j < s.act_bytes; ++j)
        if (bytes[j] & 0x80) bytes[j] = 0;
      s.host_relu_seconds += static_cast<double>(monotonic_ns() - t0) / 1e9;
      check_cuda(d, d.cuMemcpyHtoDAsync_v2(act_out, s.staging[0].data(), s.act_bytes, s.stream),
                 "upload");
      check_cuda(d, d.cuStreamSynchronize(s.stream), "sync");
    }
  }
  check_cuda(d, d.cuMemcpyDtoHAsync_v2(output, s.act[s.layers % 2], s.act_bytes, s.stream),
             "download");
  check_cuda(d, d.cuStreamSynchronize(s.stream), "sync");
}

void upload_weights(CublasLtSession& s, const GemmPath& path) {
  const bool transposed = transposed_weights(path.layout);
  // Returning here needs no host copy, so a session may drop it as long as its paths keep the same
  // orientation.
  if (s.weights_uploaded && s.weights_transposed == transposed) return;
  const uint64_t e = element_bytes(s.precision);
  const uint64_t k = static_cast<uint64_t>(s.k);
  const uint64_t block = k * k * e;
  // Checked before the first upload, so a missing host copy leaves the weights on the device
  // untouched.
  if (s.host_weights.size() < block * static_cast<uint64_t>(s.layers))
    throw std::runtime_error("weights no longer at hand");
  const CudaDriverApi& d = *s.driver;
  std::vector<uint8_t> scratch(transposed ? block : 0);
  for (size_t i = 0; i < static_cast<size_t>(s.layers); ++i) {
    const uint8_t* source = s.host_weights.data() + i * block;
    if (transposed) {
      transpose_copy(source, scratch.data(), k, k, e);
      source = scratch.data();
    }
    check_cuda(d, d.cuMemcpyHtoDAsync_v2(s.weights[i], source, block, s.stream), "upload weights");
    // Waits for each layer because the next one overwrites `scratch`, which the copy may still be
    // reading.
    check_cuda(d, d.cuStreamSynchronize(s.stream), "sync");
  }
  // Recorded after the last block has arrived, so a first upload that throws is not taken for
  // complete.
  s.weights_transposed = transposed;
  s.weights_uploaded = true;
}

void ensure_workspace(CublasLtSession& s, uint64_t bytes) {
  if (bytes <= s.workspace_bytes) return;
  // The old block is freed before the new one is allocated, so the two need not fit in device
  // memory together; its contents are lost.
  if (s.workspace != 0) s.driver->cuMemFree_v2(s.workspace);
  // Cleared before device_alloc, which can throw: the session then holds no workspace instead of a
  // freed address.
  s.workspace = 0;
  s.workspace_bytes = 0;
  const CUdeviceptr fresh = device_alloc(s, bytes);
  s.workspace = fresh;
  s.workspace_bytes = bytes;
}

}  // namespace zk
