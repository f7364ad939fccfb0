/*
 * Builds a repeatable input, computes on the CPU what the chain should give for a few rows, and
 * measures how far a device output is from it. reference_forward must get the same input bytes as
 * the device run. measure_ref_db needs the rows and values of one such call, since row r of the
 * reference stands for output row rows[r].
 */
#include "reference.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "conversions.h"
#include "zk_api.h"

namespace zk {
namespace {

// The value the device keeps after layer `layer` for a rectified sum v.
double stored(const CublasLtSession& s, double v, int32_t layer) {
  // x_scales[0] belongs to the input and entry layer + 1 to this layer's result, so the scaled
  // formats need layers + 1 entries.
  const size_t next = static_cast<size_t>(layer) + 1;
  switch (s.precision) {
    case kFp16:
      return half_to_float(float_to_half(static_cast<float>(v)));
    case kBf16:
      return bf16_to_float(float_to_bf16(static_cast<float>(v)));
    case kTf32: {
      const float f = static_cast<float>(v);
      // Only values that feed another layer are rounded to TF32; the last result stays a plain
      // float.
      return layer + 1 < s.layers ? round_tf32(f) : f;
    }
    case kFp8: {
      const double scale = s.x_scales[next];
      return fp8_e4m3_to_float(float_to_fp8_e4m3(static_cast<float>(v / scale))) * scale;
    }
    default: {
      const double scale = s.x_scales[next];
      // With a scale of 0.5, v = 3.3 becomes 6.6, rounds to 7 and is stored as 3.5; v = 100 is
      // held at 127 and gives 63.5.
      return std::clamp(std::nearbyint(v / scale), -128.0, 127.0) * scale;
    }
  }
}

}  // namespace

std::vector<uint8_t> synthetic_input(const CublasLtSession& s) {
  const uint64_t n = static_cast<uint64_t>(s.m) * static_cast<uint64_t>(s.k);
  std::vector<float> values(n);
  // The seed must not be zero, or xorshift would yield nothing but zeros.
  uint32_t state = 1297702388u;
  for (uint64_t i = 0; i < n; ++i) {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    // The remainder runs from 0 to 2000, so values lie in steps of 0.001; 1500 gives 0.5.
    values[i] = (static_cast<float>(state % 2001) - 1000.0f) / 1000.0f;
  }
  if (s.precision == kFp8 || s.precision == kA8w8) {
    // Stretches the values to half of the largest magnitude the format holds at this scale, clear
    // of saturation: a scale of 0.01 for a8w8 gives -0.635 to 0.635.
    const float factor = s.x_scales[0] * (s.precision == kFp8 ? 448.0f : 127.0f) * 0.5f;
    for (float& v : values) v *= factor;
  }
  std::vector<uint8_t> bytes(s.act_bytes);
  encode_input(s, values.data(), ZK_DTYPE_FLOAT32, bytes.data());
  return bytes;
}

std::vector<int64_t> sampled_rows(int32_t m) {
  const int64_t r = std::min<int64_t>(m, 8);
  std::vector<int64_t> rows;
  // For m = 20 the rows are 0, 2, 5, 7, 10, 12, 15 and 17. The product is formed in 64 bits so
  // that a large m cannot overflow.
  for (int64_t b = 0; b < r; ++b) rows.push_back(static_cast<int64_t>(m) * b / r);
  return rows;
}

std::vector<double> reference_forward(const CublasLtSession& s, const uint8_t* input,
                                      std::vector<int64_t>& rows) {
  // Carrying only these rows through the layers is enough, because a row of a matrix product
  // depends on just the same row of the left factor.
  rows = sampled_rows(s.m);
  const size_t r_count = rows.size();
  const auto k = static_cast<uint64_t>(s.k);
  const bool scaled = s.precision == kFp8 || s.precision == kA8w8;
  const bool tf32 = s.precision == kTf32;
  auto tf = [tf32](double v) {
    return tf32 ? static_cast<double>(round_tf32(static_cast<float>(v))) : v;
  };
  std::vector<double> cur(r_count * k);
  const double in_scale = scaled ? s.x_scales[0] : 1.0;
  for (size_t r = 0; r < r_count; ++r)
    for (uint64_t j = 0; j < k; ++j)
      cur[r * k + j] = tf(read_element(s, input, static_cast<uint64_t>(rows[r]) * k + j, in_scale));
  const uint64_t block = k * k * element_bytes(s.precision);
  std::vector<double> w(k * k);
  std::vector<double> acc(r_count * k);
  for (int32_t layer = 0; layer < s.layers; ++layer) {
    const uint8_t* weights = s.host_weights.data() + static_cast<uint64_t>(layer) * block;
    const double w_scale = scaled ? s.w_scales[static_cast<size_t>(layer)] : 1.0;
    for (uint64_t i = 0; i < k * k; ++i) w[i] = tf(read_element(s, weights, i, w_scale));
    std::fill(acc.begin(), acc.end(), 0.0);
    for (size_t r = 0; r < r_count; ++r) {
      for (uint64_t p = 0; p < k; ++p) {
        const double a = cur[r * k + p];
        if (a == 0) continue;
        for (uint64_t j = 0; j < k; ++j) acc[r * k + j] += a * w[p * k + j];
      }
    }
    for (size_t i = 0; i < acc.size(); ++i) cur[i] = stored(s, std::max(0.0, acc[i]), layer);
  }
  return cur;
}

std::vector<float> output_as_float32(const CublasLtSession& s, const uint8_t* output) {
  std::vector<uint8_t> decoded;
  decode_output(s, output, decoded);
  const uint64_t n = static_cast<uint64_t>(s.m) * static_cast<uint64_t>(s.k);
  std::vector<float> values(n);
  if (s.precision == kFp16) {
    for (uint64_t i = 0; i < n; ++i) {
      uint16_t h;
      std::memcpy(&h, decoded.data() + 2 * i, 2);
      values[i] = half_to_float(h);
    }
  } else {
    std::memcpy(values.data(), decoded.data(), n * 4);
  }
  return values;
}

double measure_ref_db(const CublasLtSession& s, const uint8_t* output,
                      const std::vector<int64_t>& rows, const std::vector<double>& reference) {
  const std::vector<float> out = output_as_float32(s, output);
  const auto k = static_cast<uint64_t>(s.k);
  double signal = 0;
  double error = 0;
  for (size_t r = 0; r < rows.size(); ++r) {
    for (uint64_t j = 0; j < k; ++j) {
      const double got = out[static_cast<uint64_t>(rows[r]) * k + j];
      if (!std::isfinite(got)) return -200;
      const double ref = reference[r * k + j];
      signal += ref * ref;
      error += (ref - got) * (ref - got);
    }
  }
  if (error <= 0) return 200;
  // A signal of 100 and an error of 1 give 20 dB. The floor on the signal keeps an all-zero
  // reference from taking the logarithm of zero.
  const double measure = 10 * std::log10(std::max(signal, 1e-30) / error);
  return std::isfinite(measure) ? measure : -200;
}

}  // namespace zk
