// The test library's matrix multiplication on the CPU, for the element types the cuBLASLt
// library uses: D = scale_d · epilogue(alpha · scale_a · scale_b · op(A)·op(B) + beta · C),
// summed in double and rounded once into D's type (nearest even; FP8 E4M3 and int8 saturate).
#pragma once

#include <cstdint>

namespace zkfake {

struct Matrix {
  int32_t type = 0;  // cudaDataType
  uint64_t rows = 0;
  uint64_t cols = 0;
  int64_t ld = 0;
  int32_t order = 0;  // 0 column-major, 1 row-major
  void* data = nullptr;
};

struct GemmCall {
  int32_t compute = 0;
  bool transa = false;
  bool transb = false;
  bool relu = false;
  double alpha = 1;
  double beta = 0;
  double scale_a = 1;
  double scale_b = 1;
  double scale_d = 1;
  bool wrong = false;  // a deliberately wrong result: the sums are scaled by -0.5
  double gain = 1;     // every result is multiplied by this before the ReLU
};

// Bytes of one element of a type, 0 for a type this library does not handle.
uint32_t element_size(int32_t type);

// Number of elements from the first to the last one a layout addresses; 0 when the leading
// dimension is too small for the layout.
uint64_t layout_extent(const Matrix& m);

// Reads and writes one element as a double (tf32 rounding is the caller's).
double read_element(const Matrix& m, uint64_t row, uint64_t col);
void write_element(Matrix& m, uint64_t row, uint64_t col, double value);

// float32 rounded to TF32 (10 fraction bits, nearest even).
float round_tf32(float value);

// Runs one multiplication; false when the shapes do not fit together.
bool run_gemm(const GemmCall& call, const Matrix& a, const Matrix& b, const Matrix* c, Matrix& d);

}  // namespace zkfake
