// The element conversions: the edge cases as tables, and float16 against NumPy over every half
// pattern and the float32 values around every rounding boundary.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <limits>

#include "conversions.h"
#include "test_support.h"
#include "zk_api.h"

namespace zk {
namespace {

// Builds a float from its exact bits, which allows particular NaN patterns that no literal can
// express.
float bits_float(uint32_t u) {
  float f;
  std::memcpy(&f, &u, 4);
  return f;
}

TEST(Conversions, Fp8E4m3Cases) {
  const float inf = std::numeric_limits<float>::infinity();
  // The largest value is 448 = 1.75 * 2^8 (0x7e), and larger inputs, infinity included, stop
  // there. Ties go to the even pattern: 1.0625 lies halfway between 0x38 and 0x39 and gives 0x38,
  // while 1.1875 lies between 0x39 and 0x3a and gives 0x3a. The smallest step is 2^-9, so 2^-10 is
  // a tie that falls to zero and 3 * 2^-10 is a tie that rises to 2.
  const std::vector<std::pair<float, uint8_t>> encode = {
      {448.0f, 0x7e},
      {inf, 0x7e},
      {-448.0f, 0xfe},
      {-0.0f, 0x80},
      {0.0f, 0x00},
      {0.001f, 0x01},
      {std::ldexp(1.0f, -10), 0x00},
      {std::ldexp(3.0f, -10), 0x02},
      {1.0f, 0x38},
      {-1.5f, 0xbc},
      {1000.0f, 0x7e},
      {std::ldexp(1.0f, -6), 0x08},
      {std::numeric_limits<float>::quiet_NaN(), 0xff},
      {-std::numeric_limits<float>::quiet_NaN(), 0xff},
      {1.0625f, 0x38},
      {1.1875f, 0x3a},
      {440.0f, 0x7e}};
  for (const auto& [value, byte] : encode) EXPECT_EQ(float_to_fp8_e4m3(value), byte) << value;
  EXPECT_EQ(fp8_e4m3_to_float(0x08), std::ldexp(1.0, -6));
  EXPECT_EQ(fp8_e4m3_to_float(0x7e), 448.0);
  EXPECT_EQ(fp8_e4m3_to_float(0x01), std::ldexp(1.0, -9));
  // The decoder reads the NaN patterns as ordinary numbers, 1.875 * 2^8 = 480 with either sign.
  EXPECT_EQ(fp8_e4m3_to_float(0x7f), 480.0);
  EXPECT_EQ(fp8_e4m3_to_float(0xff), -480.0);
  // Every byte but the two NaN patterns survives a round trip.
  for (int b = 0; b < 256; ++b) {
    // These decode to 480 in size, beyond the largest encodable 448, so they cannot come back. The
    // mask drops the sign and covers both.
    if ((b & 0x7f) == 0x7f) continue;
    EXPECT_EQ(float_to_fp8_e4m3(static_cast<float>(fp8_e4m3_to_float(static_cast<uint8_t>(b)))), b)
        << b;
  }
}

TEST(Conversions, HalfBfloatAndTf32Cases) {
  // The largest half is 65504 and the next step would be 65536, so 65520 is the midpoint: just
  // below it stays finite, and the tie itself goes to infinity.
  EXPECT_EQ(float_to_half(65519.0f), 0x7bff);
  EXPECT_EQ(float_to_half(65520.0f), 0x7c00);
  EXPECT_EQ(float_to_half(-std::numeric_limits<float>::infinity()), 0xfc00);
  EXPECT_EQ(float_to_half(-std::numeric_limits<float>::quiet_NaN()), 0xfe00);
  EXPECT_EQ(float_to_half(std::ldexp(1.0f, -25)), 0x0000);  // half the smallest subnormal: to zero
  EXPECT_EQ(float_to_half(-std::ldexp(1.0f, -26)), 0x8000);

  // bfloat16 steps by 2^-7 at 1, so both inputs are ties. The first lies between 0x3f80 and
  // 0x3f81, the second between 0x3f81 and 0x3f82, and each takes the even one.
  EXPECT_EQ(float_to_bf16(1.0f + std::ldexp(1.0f, -8)), 0x3f80);
  EXPECT_EQ(float_to_bf16(1.0f + 3 * std::ldexp(1.0f, -8)), 0x3f82);
  // Rounding up would carry 0x7fff into 0x8000, turning the NaN into negative zero.
  EXPECT_EQ(float_to_bf16(bits_float(0x7fffffff)), 0x7fff);  // a NaN is cut, never rounded
  EXPECT_EQ(float_to_bf16(bits_float(0xff80ffff)), 0xff80);
  EXPECT_EQ(bf16_to_float(0x3f80), 1.0f);

  // TF32 keeps 10 mantissa bits, a step of 2^-10 at 1, so 2^-11 is half a step and 3 * 2^-11 is
  // one and a half, which rises to two steps.
  EXPECT_EQ(round_tf32(1.0f + std::ldexp(1.0f, -11)), 1.0f);  // tie, even
  EXPECT_EQ(round_tf32(1.0f + 3 * std::ldexp(1.0f, -11)), 1.0f + std::ldexp(1.0f, -9));  // tie, odd
  EXPECT_TRUE(std::isinf(round_tf32(std::numeric_limits<float>::infinity())));

  const uint8_t matrix[6] = {1, 2, 3, 4, 5, 6};  // 2 × 3
  uint8_t transposed[6] = {};
  transpose_copy(matrix, transposed, 2, 3, 1);
  EXPECT_EQ(std::vector<uint8_t>(transposed, transposed + 6),
            (std::vector<uint8_t>{1, 4, 2, 5, 3, 6}));
}

// Uses a session filled in by hand with just the fields set here, so no device is opened.
TEST(Conversions, InputsAndOutputsPerPrecision) {
  CublasLtSession s;
  s.m = 1;
  s.k = 3;
  s.layers = 1;
  // One layer has two scales: input is divided by the first and output multiplied by the last. So
  // 1.25 / 0.5 = 2.5 on the way in, and the byte 0xff, which is -1, becomes -2 on the way out.
  s.x_scales = {0.5f, 2.0f};
  s.precision = kA8w8;
  s.act_bytes = 3;
  uint8_t q[3];
  const float in[3] = {1.25f, 100.0f, -100.0f};
  encode_input(s, in, ZK_DTYPE_FLOAT32, q);
  EXPECT_EQ(static_cast<int8_t>(q[0]), 2);  // 2.5 ties to even
  EXPECT_EQ(static_cast<int8_t>(q[1]), 127);
  EXPECT_EQ(static_cast<int8_t>(q[2]), -127);  // never -128
  const float nan_in[3] = {std::numeric_limits<float>::quiet_NaN(), 0, 0};
  encode_input(s, nan_in, ZK_DTYPE_FLOAT32, q);
  EXPECT_EQ(q[0], 0);
  std::vector<uint8_t> out;
  const uint8_t device[3] = {0xff, 3, 0x80};
  decode_output(s, device, out);
  ASSERT_EQ(out.size(), 12u);
  float values[3];
  std::memcpy(values, out.data(), 12);
  EXPECT_EQ(values[0], -2.0f);
  EXPECT_EQ(values[1], 6.0f);
  EXPECT_EQ(values[2], -256.0f);

  s.precision = kFp16;
  s.act_bytes = 6;
  // One, a NaN and the smallest subnormal: float16 input to an FP16 session must arrive bit for
  // bit.
  const uint16_t halves[3] = {0x3c00, 0xfe00, 0x0001};
  uint8_t copied[6];
  encode_input(s, halves, ZK_DTYPE_FLOAT16, copied);
  EXPECT_EQ(std::memcmp(copied, halves, 6), 0);
  s.precision = kBf16;
  EXPECT_THROW(encode_input(s, halves, ZK_DTYPE_FLOAT16, copied), std::runtime_error);
  try {
    encode_input(s, halves, ZK_DTYPE_INT8, copied);
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "cublaslt: input must be float32");
  }
}

TEST(Conversions, Float16MatchesNumPyEverywhere) {
  ZK_REQUIRE_PYTHON();
  // Every half pattern widened, and float32 values at and next to every midpoint between two
  // neighbouring halves (where rounding decides), narrowed.
  std::vector<float> narrow;
  // Kept as bits, because comparing floats would let 0 equal -0 and make every NaN a mismatch.
  std::vector<uint32_t> widened(65536);
  for (uint32_t h = 0; h < 65536; ++h) {
    const float f = half_to_float(static_cast<uint16_t>(h));
    std::memcpy(&widened[h], &f, 4);
    if (std::isnan(f)) continue;
    narrow.push_back(f);
    if ((h & 0x7fff) < 0x7c00) {
      const float next = half_to_float(static_cast<uint16_t>(h + 1));
      if (std::isnan(next)) continue;
      // The sum is taken in double and the midpoint fits a float exactly. For h = 0x3c00 it is 1 +
      // 2^-11, a tie that goes back to 0x3c00, while the next float above it must give 0x3c01.
      const float mid = static_cast<float>((static_cast<double>(f) + next) / 2);
      narrow.push_back(mid);
      narrow.push_back(std::nextafter(mid, 0.0f));
      narrow.push_back(std::nextafter(mid, std::numeric_limits<float>::infinity()));
    }
  }
  // Added by hand because the neighbour of the largest half is infinity, so the loop's midpoint
  // there is infinity rather than 65520.
  narrow.push_back(65520.0f);
  narrow.push_back(1e30f);
  zentrik::testing::TempDir dir;
  {
    // The stream is a temporary that closes at the end of the statement, so the file is complete
    // before Python opens it.
    std::ofstream(dir.file("narrow.f32"), std::ios::binary)
        .write(reinterpret_cast<const char*>(narrow.data()), narrow.size() * 4);
  }
  zentrik::testing::runPython(
      "import numpy as np, sys\n"
      "d = sys.stdin.readline().strip()\n"
      "np.arange(65536, dtype=np.uint16).view(np.float16).astype(np.float32).view(np.uint32)"
      ".tofile(d + '/widened.u32')\n"
      "import warnings; warnings.simplefilter('ignore')\n"
      "np.fromfile(d + '/narrow.f32', np.float32).astype(np.float16).view(np.uint16)"
      ".tofile(d + '/narrowed.u16')\n",
      dir.path() + "\n");
  std::vector<uint32_t> numpy_widened(65536);
  std::ifstream(dir.file("widened.u32"), std::ios::binary)
      .read(reinterpret_cast<char*>(numpy_widened.data()), 65536 * 4);
  // Both loops share this counter: every mismatch is counted, but printing stops after 5 in the
  // first loop and at a total of 10 in the second.
  int wrong = 0;
  for (uint32_t h = 0; h < 65536; ++h)
    if (widened[h] != numpy_widened[h] && wrong++ < 5) ADD_FAILURE() << "half " << std::hex << h;
  std::vector<uint16_t> numpy_narrowed(narrow.size());
  std::ifstream(dir.file("narrowed.u16"), std::ios::binary)
      .read(reinterpret_cast<char*>(numpy_narrowed.data()), narrow.size() * 2);
  for (size_t i = 0; i < narrow.size(); ++i)
    if (float_to_half(narrow[i]) != numpy_narrowed[i] && wrong++ < 10)
      ADD_FAILURE() << "float " << narrow[i] << " gives " << std::hex << float_to_half(narrow[i])
                    << ", NumPy " << numpy_narrowed[i];
  EXPECT_EQ(wrong, 0);
  // Guards against a comparison that passes because the list is nearly empty. The loop gives 63490
  // non-NaN values plus three for each of 63488 finite halves, about 254000.
  EXPECT_GT(narrow.size(), 200000u);
}

}  // namespace
}  // namespace zk
