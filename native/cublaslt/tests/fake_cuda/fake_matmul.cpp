/*
 * Multiplies matrices on the CPU by turning every element into a double, computing there, and
 * converting back to the output's type. The small converters at the top handle the bit layouts of
 * the narrow formats; read_element and write_element choose among them by type and find the
 * element through index_of. run_gemm builds on these two and works out the whole result before it
 * stores any of it. Nothing here checks buffer sizes, so a caller has to compare layout_extent
 * times element_size with its memory beforehand.
 */
#include "fake_matmul.h"

#include <library_types.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

namespace zkfake {
namespace {

uint32_t float_bits(float f) {
  uint32_t u;
  std::memcpy(&u, &f, 4);
  return u;
}

float bits_float(uint32_t u) {
  float f;
  std::memcpy(&f, &u, 4);
  return f;
}

float half_to_float(uint16_t h) {
  const uint32_t sign = (h & 0x8000u) << 16;
  const uint32_t exponent = (h >> 10) & 0x1f;
  const uint32_t mantissa = h & 0x3ff;
  // Zero and subnormals have no implicit leading one: the value is the mantissa times 2^-24.
  if (exponent == 0) {
    const float value = std::ldexp(static_cast<float>(mantissa), -24);
    return sign ? -value : value;
  }
  if (exponent == 31) return bits_float(sign | 0x7f800000u | (mantissa << 13));
  // 112 is the difference of the exponent biases, 127 - 15. For 0x3C00 the exponent 15 becomes
  // 127, which gives 1.0.
  return bits_float(sign | ((exponent + 112) << 23) | (mantissa << 13));
}

uint16_t float_to_half(float f) {
  const uint32_t u = float_bits(f);
  const uint16_t sign = static_cast<uint16_t>((u >> 16) & 0x8000);
  const float a = std::fabs(f);
  if (std::isnan(f)) return sign | 0x7e00;
  // 65520 lies halfway between the largest half, 65504, and 65536; the tie goes to even, which is
  // infinity.
  if (a >= 65520.0f) return sign | 0x7c00;
  if (a < std::ldexp(1.0f, -14)) {
    // Subnormal: a multiple of 2^-24, rounded to nearest even.
    const float q = std::nearbyint(std::ldexp(a, 24));
    // A q of 1024 needs no special case: 0x400 is exactly the encoding of the smallest normal
    // half.
    return sign | static_cast<uint16_t>(q);
  }
  uint32_t mantissa = u & 0x7fffff;
  uint32_t exponent = ((u >> 23) & 0xff) - 112;
  uint32_t rounded = mantissa >> 13;
  const uint32_t rest = mantissa & 0x1fff;
  // Ties go to the even neighbour: 1 + 2^-11 has rest 0x1000 and an even mantissa, so it stays
  // 1.0, while 1 + 3·2^-11 has an odd one and moves up.
  if (rest > 0x1000 || (rest == 0x1000 && (rounded & 1))) ++rounded;
  // Rounding overflowed the ten mantissa bits, so the value is the next power of two.
  if (rounded == 0x400) {
    rounded = 0;
    ++exponent;
  }
  return sign | static_cast<uint16_t>((exponent << 10) | rounded);
}

float bf16_to_float(uint16_t w) {
  return bits_float(static_cast<uint32_t>(w) << 16);
}

uint16_t float_to_bf16(float f) {
  const uint32_t u = float_bits(f);
  if ((u & 0x7f800000u) == 0x7f800000u) return static_cast<uint16_t>(u >> 16);
  const uint32_t upper = u >> 16;
  const uint32_t lower = u & 0xffff;
  const bool up = lower > 0x8000 || (lower == 0x8000 && (upper & 1));
  // A carry out of the mantissa runs into the exponent, as it should: 0x3FFF8000 is a tie with an
  // odd upper half and becomes 0x4000, which is 2.0.
  return static_cast<uint16_t>(upper + (up ? 1 : 0));
}

double e4m3_to_double(uint8_t b) {
  const int m = b & 7;
  const int x = (b >> 3) & 15;
  const double value = x == 0 ? m * std::ldexp(1.0, -9) : (8 + m) * std::ldexp(1.0, x - 10);
  return (b & 0x80) ? -value : value;
}

uint8_t float_to_e4m3(float f) {
  const double v = f;
  const uint8_t sign = std::signbit(v) ? 0x80 : 0;
  if (std::isnan(v)) return 0xff;
  const double a = std::fabs(v);
  if (a >= 448) return sign | 0x7e;
  if (a == 0) return sign;
  int e = 0;
  const double frac = std::frexp(a, &e);
  // frexp returns a fraction in [0.5, 1), so 1.0 comes back as 0.5 · 2^1 and gets the biased
  // exponent 7.
  int x = e + 6;
  double t;
  if (x > 0) {
    t = (2 * frac - 1) * 8;
  } else {
    t = a * 512.0;
    x = 0;
  }
  const double r = std::nearbyint(t);  // ties to even
  // Adding instead of combining bits lets r = 8 carry into the next exponent. For 1.3125, t is
  // 2.5, r is 2 and the code is 2 + 56 = 58, which reads back as 1.25.
  const int code = std::min(static_cast<int>(r) + 8 * x, 126);
  return sign | static_cast<uint8_t>(code);
}

uint64_t index_of(const Matrix& m, uint64_t row, uint64_t col) {
  const auto ld = static_cast<uint64_t>(m.ld);
  return m.order == 1 ? row * ld + col : col * ld + row;
}

}  // namespace

uint32_t element_size(int32_t type) {
  switch (type) {
    case CUDA_R_16F:
    case CUDA_R_16BF:
      return 2;
    case CUDA_R_32F:
      return 4;
    case CUDA_R_8F_E4M3:
    case CUDA_R_8I:
      return 1;
    default:
      return 0;
  }
}

// The last row or column counts only its own elements, not its padding: 3 rows of 4 in row-major
// order with ld 5 give 2 · 5 + 4 = 14.
uint64_t layout_extent(const Matrix& m) {
  if (m.rows == 0 || m.cols == 0 || m.ld < 0) return 0;
  const auto ld = static_cast<uint64_t>(m.ld);
  if (m.order == 1) return ld < m.cols ? 0 : (m.rows - 1) * ld + m.cols;
  return ld < m.rows ? 0 : (m.cols - 1) * ld + m.rows;
}

double read_element(const Matrix& m, uint64_t row, uint64_t col) {
  const uint64_t i = index_of(m, row, col);
  switch (m.type) {
    case CUDA_R_16F:
      return half_to_float(static_cast<const uint16_t*>(m.data)[i]);
    case CUDA_R_16BF:
      return bf16_to_float(static_cast<const uint16_t*>(m.data)[i]);
    case CUDA_R_32F:
      return static_cast<const float*>(m.data)[i];
    case CUDA_R_8F_E4M3:
      return e4m3_to_double(static_cast<const uint8_t*>(m.data)[i]);
    // Every type not named above is read as int8, so unsupported types have to be turned away with
    // element_size first.
    default:
      return static_cast<const int8_t*>(m.data)[i];
  }
}

void write_element(Matrix& m, uint64_t row, uint64_t col, double value) {
  const uint64_t i = index_of(m, row, col);
  switch (m.type) {
    case CUDA_R_16F:
      static_cast<uint16_t*>(m.data)[i] = float_to_half(static_cast<float>(value));
      break;
    case CUDA_R_16BF:
      static_cast<uint16_t*>(m.data)[i] = float_to_bf16(static_cast<float>(value));
      break;
    case CUDA_R_32F:
      static_cast<float*>(m.data)[i] = static_cast<float>(value);
      break;
    case CUDA_R_8F_E4M3:
      static_cast<uint8_t*>(m.data)[i] = float_to_e4m3(static_cast<float>(value));
      break;
    default: {
      const double r = std::nearbyint(value);
      // Clamped before the cast, because converting an out-of-range double to int8 is undefined:
      // 200 is stored as 127.
      static_cast<int8_t*>(m.data)[i] = static_cast<int8_t>(std::clamp(r, -128.0, 127.0));
    }
  }
}

float round_tf32(float value) {
  const uint32_t u = float_bits(value);
  if ((u & 0x7f800000u) == 0x7f800000u) return value;
  // The 13 dropped bits carry upward when they exceed half, or equal half with an odd kept bit. A
  // tie of 0x1000 adds up to 0x1FFF after an even bit and to 0x2000 after an odd one.
  return bits_float((u + 0xfff + ((u >> 13) & 1)) & ~0x1fffu);
}

bool run_gemm(const GemmCall& call, const Matrix& a, const Matrix& b, const Matrix* c, Matrix& d) {
  const uint64_t m = call.transa ? a.cols : a.rows;
  const uint64_t k = call.transa ? a.rows : a.cols;
  const uint64_t kb = call.transb ? b.cols : b.rows;
  const uint64_t n = call.transb ? b.rows : b.cols;
  if (k != kb || d.rows != m || d.cols != n) return false;
  if (c != nullptr && (c->rows != m || c->cols != n)) return false;
  const bool tf32 = call.compute == 77;  // CUBLAS_COMPUTE_32F_FAST_TF32
  auto operand = [tf32](const Matrix& x, bool trans, uint64_t r, uint64_t col) {
    const double v = trans ? read_element(x, col, r) : read_element(x, r, col);
    // TF32 narrows just the operands; products and sums stay in double.
    return tf32 ? static_cast<double>(round_tf32(static_cast<float>(v))) : v;
  };
  // op(B) once, column by column, so the inner loop reads it in order.
  std::vector<double> bt(k * n);
  for (uint64_t j = 0; j < n; ++j)
    for (uint64_t p = 0; p < k; ++p) bt[j * k + p] = operand(b, call.transb, p, j);
  std::vector<double> row(k);
  std::vector<double> out(m * n);
  for (uint64_t i = 0; i < m; ++i) {
    for (uint64_t p = 0; p < k; ++p) row[p] = operand(a, call.transa, i, p);
    for (uint64_t j = 0; j < n; ++j) {
      double sum = 0;
      for (uint64_t p = 0; p < k; ++p) sum += row[p] * bt[j * k + p];
      double value = call.alpha * call.scale_a * call.scale_b * sum;
      // With beta 0, C is not read at all, so a NaN in it cannot reach the result.
      if (call.beta != 0 && c != nullptr) value += call.beta * read_element(*c, i, j);
      if (call.wrong) value *= -0.5;
      value *= call.gain;
      // The order matters: a spoiled sum of 4 becomes -2 and then 0 under ReLU, and scale_d
      // applies only afterwards.
      if (call.relu) value = std::max(value, 0.0);
      out[i * n + j] = value * call.scale_d;
    }
  }
  // D may be the same memory as C or an operand: written only after everything was read.
  for (uint64_t i = 0; i < m; ++i)
    for (uint64_t j = 0; j < n; ++j) write_element(d, i, j, out[i * n + j]);
  return true;
}

}  // namespace zkfake
