// The accuracy reference and gate on sessions made by hand (no device): sampled rows, the
// synthetic input, the measure's edge cases, and the per-layer rounding of tf32 and a8w8.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

#include "conversions.h"
#include "reference.h"

namespace zk {
namespace {

// Fills in only the dimensions, so a test must add the scales and weights its precision needs. The
// cast makes the product 64-bit before it can overflow; 4 · 50 float32 values give 800 bytes.
void shape(CublasLtSession& s, int32_t precision, int32_t m, int32_t k, int32_t layers) {
  s.precision = precision;
  s.m = m;
  s.k = k;
  s.layers = layers;
  s.act_bytes = static_cast<uint64_t>(m) * k * element_bytes(precision);
}

std::vector<uint8_t> floats(const std::vector<float>& values) {
  std::vector<uint8_t> bytes(values.size() * 4);
  std::memcpy(bytes.data(), values.data(), bytes.size());
  return bytes;
}

// Up to eight rows are all taken. Beyond that, row i of eight is i · m / 8 rounded down: for 100
// rows, 12.5 becomes 12 and 37.5 becomes 37.
TEST(AccuracyReference, SamplesRowsEvenly) {
  EXPECT_EQ(sampled_rows(3), (std::vector<int64_t>{0, 1, 2}));
  EXPECT_EQ(sampled_rows(100), (std::vector<int64_t>{0, 12, 25, 37, 50, 62, 75, 87}));
  EXPECT_EQ(sampled_rows(8), (std::vector<int64_t>{0, 1, 2, 3, 4, 5, 6, 7}));
  EXPECT_EQ(sampled_rows(1), (std::vector<int64_t>{0}));
}

TEST(AccuracyReference, TheSyntheticInputIsFixed) {
  CublasLtSession tf32;
  shape(tf32, kTf32, 4, 50, 1);
  const std::vector<uint8_t> bytes = synthetic_input(tf32);
  ASSERT_EQ(bytes.size(), 800u);
  std::vector<float> values(200);
  std::memcpy(values.data(), bytes.data(), 800);
  // Literal values pin the generator itself, since a changed input would shift every accuracy
  // measured with it. The second call further down shows that no state carries over between calls.
  EXPECT_EQ(values[0], 0.727f);
  EXPECT_EQ(values[1], 0.351f);
  EXPECT_EQ(values[2], -0.085f);
  EXPECT_EQ(values[3], -0.463f);
  for (float v : values) EXPECT_TRUE(v >= -1 && v <= 1) << v;
  EXPECT_EQ(synthetic_input(tf32), bytes);

  // a8w8 spans half the int8 range: 0.727 · 127 · 0.5 · s / s rounds to 46.
  CublasLtSession a8w8;
  shape(a8w8, kA8w8, 1, 4, 1);
  a8w8.x_scales = {0.02f, 0.02f};
  const std::vector<uint8_t> q = synthetic_input(a8w8);
  EXPECT_EQ(static_cast<int8_t>(q[0]), 46);
}

TEST(AccuracyReference, MeasureEdgeCases) {
  CublasLtSession s;
  shape(s, kTf32, 10, 2, 1);
  const std::vector<int64_t> rows = sampled_rows(10);  // 0, 1, 2, 3, 5, 6, 7, 8
  // The reference holds only the sampled rows, packed together, while out holds all ten. Reference
  // row 4 therefore belongs to output row 5. Equal values in both give 200, the result for an
  // exact match.
  std::vector<double> reference(rows.size() * 2);
  std::vector<float> out(20, 0.0f);
  for (size_t r = 0; r < rows.size(); ++r) {
    reference[2 * r] = out[rows[r] * 2] = 1.0f + r;
    reference[2 * r + 1] = out[rows[r] * 2 + 1] = 2.0f;
  }
  out[4 * 2] = 1234;  // row 4 is not sampled
  EXPECT_EQ(measure_ref_db(s, floats(out).data(), rows, reference), 200);
  out[4 * 2] = std::numeric_limits<float>::quiet_NaN();
  EXPECT_EQ(measure_ref_db(s, floats(out).data(), rows, reference), 200);
  std::vector<float> inf = out;
  // Index 1 lies in row 0, which is sampled, so a value that is not finite gives -200 at once.
  inf[1] = std::numeric_limits<float>::infinity();
  EXPECT_EQ(measure_ref_db(s, floats(inf).data(), rows, reference), -200);
  std::vector<float> off = out;
  off[0] += 0.1f;  // signal 1²+…: the measure is 10·log10(signal/0.01)
  double signal = 0;
  for (double v : reference) signal += v * v;
  EXPECT_NEAR(measure_ref_db(s, floats(off).data(), rows, reference),
              10 * std::log10(signal / (0.1 * 0.1)), 1e-4);
  // An all-zero reference against a non-zero output: far below the gate.
  const std::vector<double> zeros(reference.size(), 0.0);
  // With a zero reference the error equals the whole output, 204 + 32 = 236. The 1e-30 keeps the
  // logarithm defined, and the result is about -324 dB, so -200 is not a lower limit.
  EXPECT_NEAR(measure_ref_db(s, floats(out).data(), rows, zeros), 10 * std::log10(1e-30 / signal),
              1e-6);
  EXPECT_LT(measure_ref_db(s, floats(out).data(), rows, zeros), kAccuracyGateDb);
}

TEST(AccuracyReference, Tf32RoundsEveryLayerButTheLast) {
  // x = 1 + 2^-10, both weights 1 + 2^-10: after layer 0 (1 + 2^-10)² rounds to 1 + 2^-9 in
  // TF32; after the last layer the float32 product keeps its low bits.
  CublasLtSession s;
  // With m and k of 1 each layer is a single product, which can be followed by hand.
  shape(s, kTf32, 1, 1, 2);
  const float w = 1.0f + std::ldexp(1.0f, -10);
  s.host_weights = floats({w, w});
  const std::vector<uint8_t> input = floats({w});
  std::vector<int64_t> rows;
  const std::vector<double> reference = reference_forward(s, input.data(), rows);
  const float layer0 = round_tf32(w * w);
  EXPECT_EQ(layer0, 1.0f + std::ldexp(1.0f, -9));
  ASSERT_EQ(reference.size(), 1u);
  // The last product is 1 + 2^-9 + 2^-10 + 2^-19. Float32 holds the final term but TF32, with 10
  // fraction bits, does not, so the two checks tell the roundings apart.
  EXPECT_EQ(reference[0], static_cast<double>(static_cast<float>(static_cast<double>(layer0) * w)));
  EXPECT_NE(reference[0], static_cast<double>(round_tf32(layer0 * w)));
}

TEST(AccuracyReference, A8w8ValuesAreWholeMultiplesOfTheScale) {
  CublasLtSession s;
  shape(s, kA8w8, 3, 4, 2);
  // Two layers need three scales: for the input, between the layers, and for the result. The
  // output is therefore in steps of 0.7f.
  s.x_scales = {0.05f, 0.3f, 0.7f};
  s.w_scales = {0.01f, 0.02f};
  s.host_weights.resize(2 * 16);
  // Spreads the weights over -127 to 127 without reaching -128; i = 7 gives 259 % 255 - 127 =
  // -123.
  for (size_t i = 0; i < s.host_weights.size(); ++i)
    s.host_weights[i] = static_cast<uint8_t>(static_cast<int8_t>((i * 37) % 255 - 127));
  const std::vector<uint8_t> input = synthetic_input(s);
  std::vector<int64_t> rows;
  const std::vector<double> reference = reference_forward(s, input.data(), rows);
  ASSERT_EQ(reference.size(), 12u);
  for (double v : reference) {
    // Dividing by 0.7 in double instead of the widened float would be off by up to about 2e-6,
    // more than the tolerance. ReLU gives the lower bound below and int8 saturation the upper.
    const double q = v / static_cast<double>(0.7f);
    EXPECT_NEAR(q, std::round(q), 1e-9) << v;
    EXPECT_GE(q, -1e-9);
    EXPECT_LE(q, 127 + 1e-9);
  }
}

}  // namespace
}  // namespace zk
