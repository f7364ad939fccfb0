#include "arrays/stats.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <numeric>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "double_bits.h"
#include "base/errors.h"
#include "test_support.h"

namespace zentrik {
namespace {

using testing::fromHexBits;
using testing::hexBits;
using testing::sameDouble;
using testing::splitWords;

constexpr double kNan = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

using List = std::vector<double>;

std::string describe(const std::vector<double>& values) {
  std::ostringstream out;
  out << values.size() << " values:";
  for (std::size_t i = 0; i < values.size() && i < 12; ++i) out << ' ' << hexBits(values[i]);
  if (values.size() > 12) out << " ...";
  return out.str();
}

// ---------------------------------------------------------------------------------------------
// The NumPy oracle: random lists (fixed seed) of many lengths and kinds of values, each with the
// questions asked of it, answered by one run of the interpreter for the whole test program.

struct ListCase {
  std::vector<double> values;
  double q[3];
  double lo, hi;
  std::size_t sections;
};

struct ListAnswer {
  double mean, std, median, min, pyMedian, percentile[3];
  std::vector<int64_t> histogram;
  std::vector<std::size_t> splitSizes;
};

struct RoundCase {
  int digits;
  double x;
};

// Lengths around the summation's block boundaries (8, 128 and NumPy's reduction block of 8192)
// and beyond, plus random ones; long lists are rarer to keep the oracle quick.
std::size_t pickLength(std::mt19937_64& rng) {
  static const std::size_t small[] = {0,  1,  2,  3,   4,   5,   7,   8,   9,   15,  16,  17,
                                      63, 64, 65, 127, 128, 129, 130, 136, 200, 255, 256, 257};
  static const std::size_t large[] = {1000, 8191, 8192, 8193, 8200, 16383, 16384, 16385, 24577};
  const auto pick = rng() % 100;
  if (pick < 3) return large[rng() % std::size(large)];
  if (pick < 50) return small[rng() % std::size(small)];
  return 1 + rng() % 300;
}

std::vector<double> randomValues(std::mt19937_64& rng, std::size_t n) {
  std::uniform_real_distribution<double> unit(0.5, 1.5);
  std::normal_distribution<double> normal(0.0, 1.0);
  std::vector<double> values(n);
  const int kind = static_cast<int>(rng() % 6);
  const int scale = static_cast<int>(rng() % 13) - 6;
  for (double& v : values) {
    switch (kind) {
      case 0:  // iteration times: positive, one order of magnitude
        v = unit(rng) * std::pow(10.0, scale);
        break;
      case 1: {  // any magnitude and sign, huge and tiny (sums may overflow)
        const int exponent = static_cast<int>(rng() % 2040) - 1020;
        v = std::ldexp(unit(rng), exponent) * (rng() % 2 ? 1.0 : -1.0);
        break;
      }
      case 2:  // many ties on a coarse grid (never -0.0)
        v = static_cast<double>(static_cast<int>(rng() % 17) - 8) * 0.125;
        break;
      case 3:  // subnormal and near-subnormal
        v = std::ldexp(unit(rng), -1060 + static_cast<int>(rng() % 60));
        break;
      case 4:  // both signs around zero, scaled
        v = normal(rng) * std::pow(10.0, scale);
        break;
      default:  // a timer's ticks: few distinct values, with rare large outliers
        v = static_cast<double>(1000 + rng() % 8) * 1e-7 * (rng() % 50 == 0 ? 40.0 : 1.0);
        break;
    }
  }
  return values;
}

double pickPercentile(std::mt19937_64& rng) {
  static const double fixed[] = {0, 1, 5, 25, 50, 75, 95, 99, 99.9, 100};
  if (rng() % 2 == 0) return fixed[rng() % std::size(fixed)];
  return std::uniform_real_distribution<double>(0.0, 100.0)(rng);
}

// A histogram range with lo < hi: the data's own span, a part of it, or a range around it.
void pickRange(std::mt19937_64& rng, const std::vector<double>& values, double& lo, double& hi) {
  lo = 0.0;
  hi = 1.0;
  if (values.empty()) return;
  const auto [minIt, maxIt] = std::minmax_element(values.begin(), values.end());
  const double a = *minIt;
  const double b = *maxIt;
  switch (rng() % 4) {
    case 0:
      if (a < b) lo = a, hi = b;
      break;
    case 1: {  // a sub-range between two of the values, some left outside
      double x = values[rng() % values.size()];
      double y = values[rng() % values.size()];
      if (x > y) std::swap(x, y);
      if (x < y) lo = x, hi = y;
      break;
    }
    case 2:  // a range a little wider than the data
      if (a < b) lo = a - (b - a) * 0.1, hi = b + (b - a) * 0.1;
      break;
    default:  // the way the latency summary widens a range of equal values
      lo = a;
      hi = a + std::max(0.01 * a, 0.001);
      break;
  }
  // Stay inside what NumPy can bin: finite bounds and a bin scale 24 / (hi - lo) that does not
  // overflow.
  if (!(lo < hi) || !std::isfinite(hi - lo) || hi - lo < 1e-290) lo = 0.0, hi = 1.0;
}

// Doubles whose rounding is decided at the last bit: ties of binary fractions, decimal
// near-ties, and values of every magnitude.
RoundCase randomRoundCase(std::mt19937_64& rng) {
  const int digits = static_cast<int>(rng() % 8);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  const double sign = rng() % 2 ? 1.0 : -1.0;
  switch (rng() % 5) {
    case 0:  // exact binary ties like 0.125, 2.5, 0.0625
      return {digits,
              sign * std::ldexp(static_cast<double>(rng() % 4096), -static_cast<int>(rng() % 12))};
    case 1: {  // decimal texts ending in 5 just past the rounding digit
      const double base = std::floor(unit(rng) * 1e6) / std::pow(10.0, 6 - digits);
      const double x = (base + 5.0 * std::pow(10.0, -digits - 1)) * sign;
      return {digits, std::stod(std::to_string(x))};
    }
    case 2:  // huge values that are integers already
      return {digits, sign * std::ldexp(unit(rng) + 1.0, 50 + static_cast<int>(rng() % 950))};
    case 3:  // tiny values that round to a signed zero or to one unit
      return {digits, sign * std::ldexp(unit(rng) + 1.0, -static_cast<int>(rng() % 1070))};
    default:  // everyday values at three or four decimals, as histogram fractions and means
      return {static_cast<int>(3 + rng() % 2), sign * unit(rng) * std::pow(10.0, rng() % 5)};
  }
}

const char* const kOracleScript = R"PY(
import statistics, struct, sys, warnings
import numpy as np

warnings.simplefilter('ignore')

def floats(tokens):
    return np.array([int(t, 16) for t in tokens], dtype=np.uint64).view(np.float64)

def packed(text):
    return np.frombuffer(bytes.fromhex(text.strip()), dtype='>f8').astype(np.float64)

def hx(x):
    return struct.pack('>d', float(x)).hex()

out = []
for line in sys.stdin:
    head, _, body = line.partition('|')
    fields = head.split()
    if fields[0] == 'R':
        out.append(hx(round(float(floats([fields[2]])[0]), int(fields[1]))))
        continue
    qs = floats(fields[1:4]); lo, hi = floats(fields[4:6]); sections = int(fields[6])
    a = packed(body)
    with np.errstate(all='ignore'):
        scalars = [np.mean(a), np.std(a), np.median(a)]
        scalars += [np.min(a), statistics.median(a.tolist())] if len(a) else [0.0, 0.0]
        scalars += [np.percentile(a, q) if len(a) else np.nan for q in qs]
        counts, _ = np.histogram(a, bins=24, range=(float(lo), float(hi)))
        sizes = [len(p) for p in np.array_split(a, sections)]
    out.append(' '.join(hx(s) for s in scalars) + ' | ' + ' '.join(str(c) for c in counts)
               + ' | ' + ' '.join(str(s) for s in sizes))
sys.stdout.write('\n'.join(out) + '\n')
)PY";

struct OracleBatch {
  std::vector<ListCase> lists;
  std::vector<ListAnswer> listAnswers;
  std::vector<RoundCase> rounds;
  std::vector<double> roundAnswers;
  bool ready = false;
};

// Built and answered on first use, once per test program run.
const OracleBatch& oracle() {
  static const OracleBatch batch = [] {
    OracleBatch b;
    std::mt19937_64 rng(20240611);
    std::ostringstream input;
    for (int c = 0; c < 2000; ++c) {
      ListCase lc;
      lc.values = randomValues(rng, pickLength(rng));
      for (double& q : lc.q) q = pickPercentile(rng);
      pickRange(rng, lc.values, lc.lo, lc.hi);
      lc.sections = 1 + rng() % (std::min<std::size_t>(lc.values.size(), 90) + 10);
      input << "L " << hexBits(lc.q[0]) << ' ' << hexBits(lc.q[1]) << ' ' << hexBits(lc.q[2]) << ' '
            << hexBits(lc.lo) << ' ' << hexBits(lc.hi) << ' ' << lc.sections << " |";
      for (double v : lc.values) input << hexBits(v);
      input << '\n';
      b.lists.push_back(std::move(lc));
    }
    for (int c = 0; c < 4000; ++c) {
      const RoundCase rc = randomRoundCase(rng);
      input << "R " << rc.digits << ' ' << hexBits(rc.x) << '\n';
      b.rounds.push_back(rc);
    }
    std::istringstream output(testing::runPython(kOracleScript, input.str()));
    std::string line;
    for (std::size_t i = 0; i < b.lists.size(); ++i) {
      if (!std::getline(output, line)) return b;
      const auto first = line.find('|');
      const auto second = line.find('|', first + 1);
      const auto scalars = splitWords(line.substr(0, first));
      if (scalars.size() != 8) return b;
      ListAnswer a;
      a.mean = fromHexBits(scalars[0]);
      a.std = fromHexBits(scalars[1]);
      a.median = fromHexBits(scalars[2]);
      a.min = fromHexBits(scalars[3]);
      a.pyMedian = fromHexBits(scalars[4]);
      for (int k = 0; k < 3; ++k) a.percentile[k] = fromHexBits(scalars[5 + k]);
      for (const auto& w : splitWords(line.substr(first + 1, second - first - 1)))
        a.histogram.push_back(std::stoll(w));
      for (const auto& w : splitWords(line.substr(second + 1)))
        a.splitSizes.push_back(std::stoull(w));
      b.listAnswers.push_back(std::move(a));
    }
    for (std::size_t i = 0; i < b.rounds.size(); ++i) {
      if (!std::getline(output, line)) return b;
      b.roundAnswers.push_back(fromHexBits(line));
    }
    b.ready = true;
    return b;
  }();
  return batch;
}

#define ZK_REQUIRE_ORACLE()            \
  ZK_REQUIRE_PYTHON();                 \
  const OracleBatch& batch = oracle(); \
  ASSERT_TRUE(batch.ready) << "the NumPy oracle gave no full answer"

TEST(StatsAgainstNumPy, MeanAndStdAreBitForBit) {
  ZK_REQUIRE_ORACLE();
  for (std::size_t i = 0; i < batch.lists.size(); ++i) {
    const auto& c = batch.lists[i];
    const auto& a = batch.listAnswers[i];
    ASSERT_TRUE(sameDouble(a.mean, npMean(c.values))) << "mean of " << describe(c.values);
    ASSERT_TRUE(sameDouble(a.std, npStd(c.values))) << "std of " << describe(c.values);
  }
}

TEST(StatsAgainstNumPy, MedianMinAndPercentilesAreBitForBit) {
  ZK_REQUIRE_ORACLE();
  for (std::size_t i = 0; i < batch.lists.size(); ++i) {
    const auto& c = batch.lists[i];
    const auto& a = batch.listAnswers[i];
    ASSERT_TRUE(sameDouble(a.median, npMedian(c.values))) << "median of " << describe(c.values);
    for (int k = 0; k < 3; ++k) {
      ASSERT_TRUE(sameDouble(a.percentile[k], npPercentile(c.values, c.q[k])))
          << "percentile " << c.q[k] << " of " << describe(c.values);
    }
    if (c.values.empty()) continue;
    ASSERT_TRUE(sameDouble(a.min, npMin(c.values))) << "min of " << describe(c.values);
    ASSERT_TRUE(sameDouble(a.pyMedian, pyMedian(c.values)))
        << "statistics.median of " << describe(c.values);
  }
}

TEST(StatsAgainstNumPy, SeveralOrderStatisticsOfOneCopyMatchSeparateCalls) {
  ZK_REQUIRE_ORACLE();
  // Asking one copy for median and percentiles in any order must give what fresh copies give.
  for (std::size_t i = 0; i < batch.lists.size(); ++i) {
    const auto& c = batch.lists[i];
    const auto& a = batch.listAnswers[i];
    OrderStatistics order(c.values);
    for (int k = 2; k >= 0; --k) {
      ASSERT_TRUE(sameDouble(a.percentile[k], order.percentile(c.q[k])))
          << "percentile " << c.q[k] << " of " << describe(c.values);
    }
    ASSERT_TRUE(sameDouble(a.median, order.median())) << "median of " << describe(c.values);
  }
}

TEST(StatsAgainstNumPy, HistogramCountsMatch) {
  ZK_REQUIRE_ORACLE();
  for (std::size_t i = 0; i < batch.lists.size(); ++i) {
    const auto& c = batch.lists[i];
    const auto counts = npHistogram(c.values, c.lo, c.hi);
    ASSERT_EQ(batch.listAnswers[i].histogram, std::vector<int64_t>(counts.begin(), counts.end()))
        << "range [" << hexBits(c.lo) << ", " << hexBits(c.hi) << "] of " << describe(c.values);
  }
}

TEST(StatsAgainstNumPy, ArraySplitGivesTheSamePartsInOrder) {
  ZK_REQUIRE_ORACLE();
  for (std::size_t i = 0; i < batch.lists.size(); ++i) {
    const auto& c = batch.lists[i];
    const auto parts = npArraySplit(c.values, c.sections);
    std::vector<std::size_t> sizes;
    const double* next = c.values.data();
    for (const auto part : parts) {
      sizes.push_back(part.size());
      if (!part.empty()) {
        ASSERT_EQ(part.data(), next) << "parts must be consecutive";
      }
      next += part.size();
    }
    ASSERT_EQ(batch.listAnswers[i].splitSizes, sizes)
        << c.sections << " sections of " << c.values.size();
  }
}

TEST(StatsAgainstPython, RoundIsBitForBit) {
  ZK_REQUIRE_ORACLE();
  for (std::size_t i = 0; i < batch.rounds.size(); ++i) {
    const auto& c = batch.rounds[i];
    ASSERT_TRUE(sameDouble(batch.roundAnswers[i], pyRound(c.digits, c.x)))
        << "round(" << hexBits(c.x) << ", " << c.digits << ")";
  }
}

// ---------------------------------------------------------------------------------------------
// Fixed cases.

TEST(PairwiseSum, FollowsTheBlockStructure) {
  // Values whose sum depends on the order of additions: large terms cancel, small ones survive
  // only where they meet each other first.
  std::vector<double> v(10000);
  for (std::size_t i = 0; i < v.size(); ++i)
    v[i] = (i % 3 == 0 ? 1e16 : 1.0) * (i % 2 ? -1 : 1) + 0.1 * i;

  double leftToRight = 0.0;
  for (std::size_t i = 0; i < 7; ++i) leftToRight += v[i];
  EXPECT_TRUE(sameDouble(leftToRight, pairwiseSum(v, 0, 7)));

  const double eight = ((v[0] + v[1]) + (v[2] + v[3])) + ((v[4] + v[5]) + (v[6] + v[7]));
  EXPECT_TRUE(sameDouble(eight + v[8], pairwiseSum(v, 0, 9)));

  double r[8];
  for (int j = 0; j < 8; ++j) r[j] = v[j] + v[8 + j];
  const double sixteenPlusTwo =
      (((r[0] + r[1]) + (r[2] + r[3])) + ((r[4] + r[5]) + (r[6] + r[7])) + v[16]) + v[17];
  EXPECT_TRUE(sameDouble(sixteenPlusTwo, pairwiseSum(v, 0, 18)));

  // 200 values split into 96 + 104 (half of 200 rounded down to a multiple of 8).
  EXPECT_TRUE(sameDouble(pairwiseSum(v, 0, 96) + pairwiseSum(v, 96, 104), pairwiseSum(v, 0, 200)));
  EXPECT_FALSE(
      sameDouble(pairwiseSum(v, 0, 100) + pairwiseSum(v, 100, 100), pairwiseSum(v, 0, 200)));

  // Long lists are summed in blocks of 8192 whose sums are added in order.
  EXPECT_TRUE(sameDouble(pairwiseSum(v, 0, 8192) + pairwiseSum(v, 8192, 1808), pairwiseSum(v)));
  EXPECT_TRUE(
      sameDouble(pairwiseSum(v, 16, 8192) + pairwiseSum(v, 8208, 1), pairwiseSum(v, 16, 8193)));
}

TEST(PairwiseSum, RangesAndZeros) {
  const std::vector<double> v = {1.0, 2.0, 4.0};
  EXPECT_EQ(pairwiseSum(v), 7.0);
  EXPECT_EQ(pairwiseSum(v, 1), 6.0);
  EXPECT_EQ(pairwiseSum(v, 3), 0.0);
  EXPECT_EQ(pairwiseSum(v, 1, 1), 2.0);
  EXPECT_THROW(pairwiseSum(v, 4), std::out_of_range);
  EXPECT_THROW(pairwiseSum(v, 2, 2), std::out_of_range);
  // The identity +0.0 starts every sum, so a sum of negative zeros is +0.0 as in NumPy.
  EXPECT_FALSE(std::signbit(pairwiseSum(std::vector<double>(9, -0.0))));
}

TEST(Percentile, EdgeCases) {
  const std::vector<double> four = {4.0, 1.0, 3.0, 2.0};
  struct Case {
    std::vector<double> values;
    double q;
    double expected;
  } cases[] = {
      {four, 50, 2.5},
      {four, 95, 3.8499999999999996},
      {four, 99, 3.9699999999999998},
      {four, 0, 1.0},
      {four, 100, 4.0},
      // The virtual index is (n - 1) * p: 0.01 for n = 2 at q = 1 (the general form
      // n*p + (1 - p) - 1 would give 0.010000000000000009).
      {{0.0, 1.0}, 1, 0.01},
      {{7.5}, 0, 7.5},
      {{7.5}, 37.2, 7.5},
      {{7.5}, 100, 7.5},
      // A NaN sorts last; it spoils a result only where it is one of the two neighbours, even
      // with a zero weight.
      {{kNan, 1.0, 2.0}, 25, 1.5},
      {{kNan, 1.0, 2.0}, 50, kNan},
      {{kNan, 1.0, 2.0}, 100, kNan},
      // (b - a) * 0 is NaN when b is infinite, as in NumPy.
      {{kInf, 1.0}, 0, kNan},
      {{kInf, 1.0, 2.0, 3.0}, 50, 2.5},
  };
  for (const auto& c : cases) {
    EXPECT_TRUE(sameDouble(c.expected, npPercentile(c.values, c.q)))
        << "q " << c.q << " of " << describe(c.values);
  }
  EXPECT_TRUE(std::isnan(npPercentile({}, 50)));
  EXPECT_THROW(npPercentile(four, 100.5), std::invalid_argument);
  EXPECT_THROW(npPercentile(four, -1), std::invalid_argument);
  EXPECT_THROW(npPercentile(four, kNan), std::invalid_argument);
}

TEST(Median, TotalOrderEmptyListsAndUntouchedInput) {
  struct Case {
    std::vector<double> values;
    double expected;
  } cases[] = {
      {{3.0, 1.0, 2.0}, 2.0},    {{4.0, 1.0, 3.0, 2.0}, 2.5},
      {{kNan, 1.0, 2.0}, 2.0},                             // NaN after everything
      {{kNan, 1.0}, kNan},       {{0.0, -0.0, 0.0}, 0.0},  // -0.0 before +0.0
      {{0.0, -0.0, -0.0}, -0.0}, {{-kInf, kInf, 5.0}, 5.0},
  };
  for (const auto& c : cases) {
    EXPECT_TRUE(sameDouble(c.expected, npMedian(c.values))) << describe(c.values);
    EXPECT_TRUE(sameDouble(c.expected, pyMedian(c.values))) << describe(c.values);
  }
  EXPECT_TRUE(std::isnan(npMedian({})));
  EXPECT_THROW(pyMedian({}), std::out_of_range);
  EXPECT_TRUE(std::isnan(npMean({})));
  EXPECT_TRUE(std::isnan(npStd({})));

  const std::vector<double> input = {5.0, -0.0, kNan, 0.0, 1.0};
  const std::vector<double> copy = input;
  OrderStatistics order(input);
  EXPECT_TRUE(sameDouble(-0.0, order.at(0)));
  EXPECT_TRUE(sameDouble(0.0, order.at(1)));
  EXPECT_TRUE(std::isnan(order.at(4)));
  EXPECT_THROW(order.at(5), std::out_of_range);
  for (std::size_t i = 0; i < input.size(); ++i) EXPECT_TRUE(sameDouble(copy[i], input[i]));
}

TEST(Min, NanAnywhereAndEmpty) {
  EXPECT_EQ(npMin(List{3.0, -2.0, 7.0}), -2.0);
  EXPECT_TRUE(std::isnan(npMin(List{kNan, 1.0})));
  EXPECT_TRUE(std::isnan(npMin(List{1.0, kNan})));
  EXPECT_EQ(npMin(List{kInf, 4.0}), 4.0);
  EXPECT_THROW(npMin({}), std::out_of_range);
}

TEST(Histogram, BinsEdgesAndSkippedValues) {
  // Over [0, 24] every bin is one unit wide: edges go to the bin above, hi to the last bin.
  const auto counts =
      npHistogram(List{0.0, 0.5, 1.0, 23.0, 23.999, 24.0, -0.1, 24.1, kNan, kInf, 11.0}, 0.0, 24.0);
  std::array<int64_t, kHistogramBins> expected{};
  expected[0] = 2;
  expected[1] = 1;
  expected[11] = 1;
  expected[23] = 3;
  EXPECT_EQ(expected, counts);

  // A range so narrow that a bin width is zero still counts every value in it once.
  const double tiny = std::numeric_limits<double>::denorm_min();
  const auto narrow = npHistogram(List{0.0, tiny, tiny}, 0.0, tiny);
  EXPECT_EQ(3, std::accumulate(narrow.begin(), narrow.end(), int64_t{0}));
  EXPECT_EQ(2, narrow[23]);
}

TEST(ArraySplit, PartSizes) {
  struct Case {
    std::size_t n, sections;
    std::vector<std::size_t> sizes;
  } cases[] = {
      {10, 4, {3, 3, 2, 2}}, {3, 3, {1, 1, 1}}, {2, 5, {1, 1, 0, 0, 0}},
      {0, 2, {0, 0}},        {7, 1, {7}},
  };
  for (const auto& c : cases) {
    const std::vector<double> values(c.n, 1.0);
    std::vector<std::size_t> sizes;
    for (const auto part : npArraySplit(values, c.sections)) sizes.push_back(part.size());
    EXPECT_EQ(c.sizes, sizes) << c.n << " into " << c.sections;
  }
  EXPECT_THROW(npArraySplit(std::vector<double>{1.0}, 0), IntegerDivisionByZeroError);
}

TEST(Round, HalfToEvenOnTheExactBinaryValue) {
  struct Case {
    int digits;
    double x;
    double expected;
  } cases[] = {
      {2, 2.675, 2.67},  // stored just below the half
      {1, 0.45, 0.5},    // stored just above the half
      {1, 0.25, 0.2},    // exact tie to even
      {1, -0.25, -0.2},    {1, 0.35, 0.3},        {0, 2.5, 2.0},           {0, 3.5, 4.0},
      {0, -0.5, -0.0},     {2, -0.001, -0.0},  // rounds to zero, keeps the sign
      {3, 0.0004, 0.0},    {3, 1.0, 1.0},         {4, 1.23456789, 1.2346}, {0, 1e300, 1e300},
      {3, 0.1 + 0.2, 0.3}, {400, 5e-324, 5e-324}, {323, 5e-324, 0.0},      {2, kInf, kInf},
      {2, -kInf, -kInf},   {2, -0.0, -0.0},       {2, 0.0, 0.0},
  };
  for (const auto& c : cases) {
    EXPECT_TRUE(sameDouble(c.expected, pyRound(c.digits, c.x)))
        << "round(" << hexBits(c.x) << ", " << c.digits << ")";
  }
  EXPECT_TRUE(std::isnan(pyRound(3, kNan)));
  EXPECT_THROW(pyRound(-1, 1.0), std::invalid_argument);
}

}  // namespace
}  // namespace zentrik
