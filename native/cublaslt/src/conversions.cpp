/*
 * Translates tensor elements between float32 and the five device formats. encode_input prepares
 * the bytes a run uploads and decode_output turns downloaded bytes back; both choose their loop by
 * the session's precision. For the two one-byte formats, encoding multiplies by the reciprocal of
 * the first activation scale and decoding multiplies by the last one. The scalar functions keep no
 * state and round ties to even; where they use std::nearbyint, that depends on the default
 * rounding mode.
 */
#include "conversions.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <stdexcept>

#include "zk_api.h"

namespace zk {
namespace {

uint32_t bits_of(float f) {
  uint32_t u;
  std::memcpy(&u, &f, 4);
  return u;
}

float float_of(uint32_t u) {
  float f;
  std::memcpy(&f, &u, 4);
  return f;
}

}  // namespace

float half_to_float(uint16_t h) {
  const uint32_t sign = static_cast<uint32_t>(h & 0x8000u) << 16;
  const uint32_t exponent = (h >> 10) & 0x1f;
  const uint32_t mantissa = h & 0x3ffu;
  if (exponent == 0) {
    // Zero and subnormals have no implicit leading bit: the value is mantissa · 2^-24. Negating
    // afterwards also keeps the sign of -0.
    const float value = std::ldexp(static_cast<float>(mantissa), -24);
    return sign != 0 ? -value : value;
  }
  if (exponent == 31) return float_of(sign | 0x7f800000u | (mantissa << 13));
  // 112 is the difference of the exponent biases, 127 - 15. For 0x3c00 the exponent 15 becomes 127
  // and the result is 1.0.
  return float_of(sign | ((exponent + 112) << 23) | (mantissa << 13));
}

uint16_t float_to_half(float value) {
  const uint32_t u = bits_of(value);
  const auto sign = static_cast<uint16_t>((u >> 16) & 0x8000u);
  // A NaN keeps its sign but loses its payload.
  if (std::isnan(value)) return sign | 0x7e00;
  const uint32_t magnitude = u & 0x7fffffffu;
  if (magnitude >= 0x477ff000u) return sign | 0x7c00;  // 65520 and up, infinity included
  if (magnitude < 0x38800000u) {
    // Below the smallest normal half: a multiple of 2^-24, nearest even (exactly half of the
    // smallest subnormal goes to zero).
    const float q = std::nearbyint(std::ldexp(std::fabs(value), 24));
    // q can round up to 1024, which is 0x400, the encoding of the smallest normal half, so the
    // carry needs no special case.
    return sign | static_cast<uint16_t>(q);
  }
  uint32_t exponent = ((magnitude >> 23) - 112);
  uint32_t kept = (magnitude >> 13) & 0x3ffu;
  const uint32_t rest = magnitude & 0x1fffu;
  // The 13 dropped bits decide: above 0x1000 is more than half a step, and exactly 0x1000 is a tie
  // that rounds up only when the kept mantissa is odd.
  if (rest > 0x1000u || (rest == 0x1000u && (kept & 1u) != 0)) {
    // A mantissa of 0x3ff that rounds up becomes 0 with the next exponent. This can't reach
    // exponent 31, because magnitudes that would round to infinity have already returned.
    if (++kept == 0x400u) {
      kept = 0;
      ++exponent;
    }
  }
  return sign | static_cast<uint16_t>((exponent << 10) | kept);
}

double fp8_e4m3_to_float(uint8_t b) {
  const int m = b & 7;
  const int x = (b >> 3) & 15;
  // With exponent field 0 the step is 2^-9; otherwise 8 + m supplies the implicit bit. 0x38 has x
  // = 7 and m = 0, giving 8 · 2^-3 = 1.0.
  const double value = x == 0 ? m * std::ldexp(1.0, -9) : (8 + m) * std::ldexp(1.0, x - 10);
  return (b & 0x80) != 0 ? -value : value;
}

uint8_t float_to_fp8_e4m3(float value) {
  if (std::isnan(value)) return 0xff;
  const uint8_t sign = std::signbit(value) ? 0x80 : 0;
  const double a = std::fabs(static_cast<double>(value));
  // Saturates instead of overflowing, infinity included: 0x7e decodes to 14 · 2^5 = 448.
  if (a >= 448) return sign | 0x7e;
  if (a == 0) return sign;
  int e = 0;
  const double f = std::frexp(a, &e);
  // frexp gives f in [0.5, 1), so the biased exponent is e + 6. For 1.0, f = 0.5 and e = 1 give x
  // = 7 and t = 0, hence code 56, or 0x38.
  int x = e + 6;
  double t = 0;
  if (x > 0) {
    t = (2 * f - 1) * 8;
  } else {
    // Below 2^-6 the grid is fixed at 2^-9, so the mantissa is a · 512 with exponent field 0.
    t = a * 512.0;
    x = 0;
  }
  double r = std::floor(t);
  const double fraction = t - r;
  if (fraction > 0.5 || (fraction == 0.5 && std::fmod(r, 2.0) == 1.0)) r += 1;
  // Adding r instead of or-ing it lets a rounded-up mantissa of 8 carry into the exponent: 0.99
  // has x = 6 and t = 7.84, so 8 + 48 = 56, which is 1.0.
  const int code = std::min(static_cast<int>(r) + 8 * x, 126);
  return sign | static_cast<uint8_t>(code);
}

uint16_t float_to_bf16(float value) {
  const uint32_t u = bits_of(value);
  const uint32_t upper = u >> 16;
  if ((u & 0x7f800000u) == 0x7f800000u) return static_cast<uint16_t>(upper);
  const uint32_t lower = u & 0xffffu;
  const bool up = lower > 0x8000u || (lower == 0x8000u && (upper & 1u) != 0);
  // The carry may run into the exponent, which is the wanted result: 0x7f7f rounded up becomes
  // 0x7f80, infinity.
  return static_cast<uint16_t>(upper + (up ? 1 : 0));
}

float bf16_to_float(uint16_t word) {
  return float_of(static_cast<uint32_t>(word) << 16);
}

float round_tf32(float value) {
  const uint32_t u = bits_of(value);
  if ((u & 0x7f800000u) == 0x7f800000u) return value;
  // Adds just under half a step, plus one when the last kept bit is odd. A tie of 0x1000 thus
  // reaches 0x1fff and is cut when even, but reaches 0x2000 and carries when odd.
  return float_of((u + 0xfffu + ((u >> 13) & 1u)) & ~0x1fffu);
}

// Element (i, j) moves to (j, i). The two buffers must not overlap, since the destination is
// written while the source is still being read.
void transpose_copy(const uint8_t* source, uint8_t* destination, uint64_t rows, uint64_t columns,
                    uint64_t element) {
  for (uint64_t i = 0; i < rows; ++i)
    for (uint64_t j = 0; j < columns; ++j)
      std::memcpy(destination + (j * rows + i) * element, source + (i * columns + j) * element,
                  element);
}

void encode_input(const CublasLtSession& s, const void* data, int32_t dtype, uint8_t* out) {
  // Both factors are widened first so that the product is formed in 64 bits.
  const uint64_t n = static_cast<uint64_t>(s.m) * static_cast<uint64_t>(s.k);
  if (s.precision == kFp16 && dtype == ZK_DTYPE_FLOAT16) {
    std::memcpy(out, data, s.act_bytes);
    return;
  }
  if (dtype != ZK_DTYPE_FLOAT32) throw std::runtime_error("cublaslt: input must be float32");
  const auto* in = static_cast<const float*>(data);
  switch (s.precision) {
    case kFp16:
      for (uint64_t i = 0; i < n; ++i) {
        const uint16_t h = float_to_half(in[i]);
        std::memcpy(out + 2 * i, &h, 2);
      }
      break;
    case kBf16:
      for (uint64_t i = 0; i < n; ++i) {
        const uint16_t w = float_to_bf16(in[i]);
        std::memcpy(out + 2 * i, &w, 2);
      }
      break;
    case kTf32:
      std::memcpy(out, in, n * 4);
      break;
    case kFp8: {
      const float scale = 1.0f / s.x_scales[0];
      for (uint64_t i = 0; i < n; ++i) out[i] = float_to_fp8_e4m3(in[i] * scale);
      break;
    }
    default: {
      const float scale = 1.0f / s.x_scales[0];
      for (uint64_t i = 0; i < n; ++i) {
        const float v = in[i] * scale;
        // NaN is replaced by 0 because converting it to an integer is undefined. The clamp is
        // symmetric, so -128 is not produced. With a scale of 0.5, an input of 3.2 becomes 6.4 and
        // is stored as 6.
        const float q = std::isnan(v) ? 0.0f : std::clamp(std::nearbyint(v), -127.0f, 127.0f);
        out[i] = static_cast<uint8_t>(static_cast<int8_t>(q));
      }
    }
  }
}

void decode_output(const CublasLtSession& s, const uint8_t* bytes, std::vector<uint8_t>& out) {
  const uint64_t n = static_cast<uint64_t>(s.m) * static_cast<uint64_t>(s.k);
  if (s.precision == kFp16) {
    out.assign(bytes, bytes + s.act_bytes);
    return;
  }
  out.resize(n * 4);
  float* values = reinterpret_cast<float*>(out.data());
  switch (s.precision) {
    case kBf16:
      for (uint64_t i = 0; i < n; ++i) {
        uint16_t w;
        std::memcpy(&w, bytes + 2 * i, 2);
        values[i] = bf16_to_float(w);
      }
      break;
    case kTf32:
      std::memcpy(values, bytes, n * 4);
      break;
    case kFp8: {
      // There is one more activation scale than there are layers; index L belongs to the last
      // layer's output.
      const float scale = s.x_scales[static_cast<size_t>(s.layers)];
      for (uint64_t i = 0; i < n; ++i)
        values[i] = static_cast<float>(fp8_e4m3_to_float(bytes[i])) * scale;
      break;
    }
    default: {
      const float scale = s.x_scales[static_cast<size_t>(s.layers)];
      for (uint64_t i = 0; i < n; ++i)
        values[i] = static_cast<float>(static_cast<int8_t>(bytes[i])) * scale;
    }
  }
}

double read_element(const CublasLtSession& s, const uint8_t* data, uint64_t index, double scale) {
  switch (s.precision) {
    case kFp16: {
      uint16_t h;
      std::memcpy(&h, data + 2 * index, 2);
      return half_to_float(h);
    }
    case kBf16: {
      uint16_t w;
      std::memcpy(&w, data + 2 * index, 2);
      return bf16_to_float(w);
    }
    case kTf32: {
      float f;
      std::memcpy(&f, data + 4 * index, 4);
      return f;
    }
    case kFp8:
      return fp8_e4m3_to_float(data[index]) * scale;
    default:
      return static_cast<int8_t>(data[index]) * scale;
  }
}

}  // namespace zk
