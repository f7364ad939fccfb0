/*
 * Checks the text withDecimals makes of a double at a fixed number of decimals, where halves round
 * away from zero on the exact binary value. A table covers hand-picked edges such as signed zero,
 * carries and non-finite values. A second test generates doubles, sends them to Python in one
 * batch and compares the answers by position, so both sides must keep the same order.
 */
#include "decimals.h"

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/errors.h"
#include "test_support.h"

namespace zentrik {
namespace {

// What counts is the stored double, not its decimal spelling: 245.25 is exact and goes up to
// 245.3, but 0.15 is stored slightly below the half and gives 0.1. For 0.49999999999999994, adding
// 0.5 and taking the floor would give 1, as the sum itself rounds up. Negative values that round
// to zero keep their sign.
TEST(WithDecimals, HalfAwayFromZeroOnTheExactBinaryValue) {
  struct Case {
    double value;
    int decimals;
    const char* text;
  };
  const std::vector<Case> cases = {
      {245.25, 1, "245.3"},
      {87.5, 0, "88"},
      {0.5, 0, "1"},
      {2.5, 0, "3"},
      {-2.5, 0, "-3"},
      {0.15, 1, "0.1"},
      {0.25, 1, "0.3"},
      {9.995, 2, "9.99"},
      {99.95, 1, "100.0"},
      {999.5, 0, "1000"},
      {96.4, 0, "96"},
      {88.888, 0, "89"},
      {0.0, 2, "0.00"},
      {-0.0, 1, "-0.0"},
      {-0.04, 1, "-0.0"},
      {1e22, 0, "10000000000000000000000"},
      {5e-324, 3, "0.000"},
      {0.49999999999999994, 0, "0"},
      {1.0, 3, "1.000"},
      {std::numeric_limits<double>::quiet_NaN(), 1, "nan"},
      {std::numeric_limits<double>::infinity(), 0, "inf"},
      {-std::numeric_limits<double>::infinity(), 2, "-inf"},
  };
  for (const Case& c : cases) EXPECT_EQ(withDecimals(c.value, c.decimals), c.text) << c.value;
  EXPECT_THROW(withDecimals(1.0, -1), ArgumentError);
}

// Python's decimal module rounds the exact value of a float with ROUND_HALF_UP (away from zero
// at the half), the rule these texts follow.
TEST(WithDecimals, AgreesWithPythonsDecimalRoundingHalfUp) {
  ZK_REQUIRE_PYTHON();
  // The fixed seed makes every run test the same 800 cases, so a failure can be repeated.
  std::mt19937_64 random(20261226);
  std::vector<std::pair<double, int>> cases;
  for (int i = 0; i < 400; ++i) {
    // Values on a grid of halves of the last kept place hit the halfway case; others are random.
    const int decimals = static_cast<int>(random() % 4);
    // With one decimal the step is 0.05, so a multiplier of 5 gives 0.25, a tie between 0.2 and
    // 0.3.
    const double step = std::pow(10.0, -decimals) / 2;
    const double onGrid =
        static_cast<double>(static_cast<int64_t>(random() % 200000) - 100000) * step;
    // The shift leaves 53 bits, which a double holds exactly.
    const double anywhere =
        std::ldexp(static_cast<double>(random() >> 11), -static_cast<int>(random() % 60));
    cases.emplace_back(onGrid, decimals);
    cases.emplace_back(i % 2 ? -anywhere : anywhere, decimals);
  }
  std::string input;
  for (const auto& [value, decimals] : cases) {
    char line[64];
    // Passing the bit pattern hands Python the identical double, with no decimal conversion in
    // between.
    std::snprintf(line, sizeof line, "%016llx %d\n",
                  static_cast<unsigned long long>(std::bit_cast<uint64_t>(value)), decimals);
    input += line;
  }
  const std::string printed = testing::runPython(R"PY(
import struct, sys
from decimal import Decimal, ROUND_HALF_UP, getcontext
getcontext().prec = 2000
for line in sys.stdin.read().split('\n'):
    if not line: continue
    bits, n = line.split()
    x = struct.unpack('>d', bytes.fromhex(bits))[0]
    print(format(Decimal(x).quantize(Decimal(1).scaleb(-int(n)), rounding=ROUND_HALF_UP), 'f'))
)PY",
                                                 input);
  std::vector<std::string> expected;
  size_t pos = 0;
  for (size_t end; (end = printed.find('\n', pos)) != std::string::npos; pos = end + 1)
    expected.push_back(printed.substr(pos, end - pos));
  // Must stop the test on a mismatch, since the loop below indexes both lists together.
  ASSERT_EQ(expected.size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i)
    EXPECT_EQ(withDecimals(cases[i].first, cases[i].second), expected[i])
        << cases[i].first << " with " << cases[i].second;
}

}  // namespace
}  // namespace zentrik
