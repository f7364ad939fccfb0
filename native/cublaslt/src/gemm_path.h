// The execution paths of a GEMM chain: operand layouts and where each layer's ReLU runs, in the
// order tuning tries them for each precision.
#pragma once

#include <cstdint>
#include <vector>

namespace zk {

enum GemmLayout : int32_t {
  kNnRow = 0,    // X·W, all row-major
  kTnMixed = 1,  // X read column-major and transposed, W and Y row-major
  kTnCol = 2,    // column-major throughout: Y comes out transposed
  kTnSwap = 3,   // Wᵀ·Xᵀ in column order: Y row-major, weights as A
};

enum ReluMode : int32_t {
  kReluEpilogue = 0,
  kReluGpu = 1,
  kReluHost = 2,
};

struct GemmPath {
  const char* name = "";
  int32_t layout = kNnRow;
  int32_t relu = kReluEpilogue;
};

// The paths of a precision, in the order they are tried.
const std::vector<GemmPath>& path_table(int32_t precision);

// tn-col and tn-swap hold the weights transposed on the device.
inline bool transposed_weights(int32_t layout) {
  return layout == kTnCol || layout == kTnSwap;
}

}  // namespace zk
