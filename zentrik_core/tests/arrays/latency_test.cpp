#include "arrays/latency.h"

#include <cmath>
#include <limits>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "statistics_keys.h"

#include "double_bits.h"
#include "latency_reference.h"
#include "test_support.h"

namespace zentrik {
namespace {

using testing::keysOf;

using testing::fromHexBits;
using testing::hexBits;
using testing::sameDouble;
using testing::splitWords;

constexpr double kNan = std::numeric_limits<double>::quiet_NaN();

const std::vector<std::string> kSummaryKeys = {
    "iterations", "avg_ms",      "std_ms",   "median_ms", "p95_ms",  "p99_ms",     "best_ms",
    "ips",        "sustain_pct", "lat_hist", "hist_lo",   "hist_hi", "timeline_ms"};

std::vector<double> doublesOf(const Json& list) {
  std::vector<double> values;
  for (const auto& v : list) values.push_back(v.get<double>());
  return values;
}

// ---------------------------------------------------------------------------------------------
// The NumPy oracle: the summary computed with the NumPy calls it stands for, for random runs of
// iteration times (fixed seed), all answered by one run of the interpreter.

const std::string kOracleScript = std::string(R"PY(
import struct, sys, warnings
import numpy as np

warnings.simplefilter('ignore')

def hx(x):
    return struct.pack('>d', float(x)).hex()
)PY") + testing::kLatencySummaryPython +
                                  R"PY(
def summary(times):
    scalars, hist, lo, hi, timeline = latency_summary(times)
    return ' '.join([str(len(times))] + [hx(s) for s in scalars]) + ' | ' \
        + ' '.join(hx(h) for h in hist) + ' | ' \
        + hx(lo) + ' ' + hx(hi) + ' | ' \
        + ('None' if timeline is None else ' '.join(hx(t) for t in timeline))

out = []
for line in sys.stdin:
    times = np.frombuffer(bytes.fromhex(line.strip()), dtype='>f8').astype(np.float64)
    out.append(summary(times))
sys.stdout.write('\n'.join(out) + '\n')
)PY";

std::size_t pickRunLength(std::mt19937_64& rng) {
  static const std::size_t lengths[] = {1,   2,   3,   4,   5,   6,   7,    8,    9,    39,
                                        40,  41,  79,  80,  81,  100, 119,  120,  121,  127,
                                        128, 129, 300, 321, 960, 961, 8193, 9001, 30000};
  if (rng() % 2 == 0) return lengths[rng() % std::size(lengths)];
  return 1 + rng() % 500;
}

// Iteration times of the kinds a timed loop produces, and the awkward ones.
std::vector<double> randomRun(std::mt19937_64& rng, std::size_t n) {
  std::normal_distribution<double> normal(0.0, 1.0);
  const double base = std::pow(10.0, -1.0 - static_cast<double>(rng() % 40) / 10.0);
  const double spread = 0.02 + static_cast<double>(rng() % 50) / 100.0;
  std::vector<double> times(n);
  const int kind = static_cast<int>(rng() % 7);
  for (std::size_t i = 0; i < n; ++i) {
    double& t = times[i];
    switch (kind) {
      case 0:  // log-normal around a base time
        t = base * std::exp(spread * normal(rng));
        break;
      case 1:  // every time equal
        t = base;
        break;
      case 2:  // a device that slows down after the first third, with rare spikes
        t = base * (i < n / 3 ? 1.0 : 1.5) * (rng() % 97 == 0 ? 20.0 : 1.0);
        break;
      case 3:  // a coarse timer: multiples of 1/32 ms, so means and fractions land on ties
        t = static_cast<double>(32 + rng() % 8) / 32000.0;
        break;
      case 4:  // tiny times: the histogram range is widened by the fixed 0.001 ms
        t = 1e-9 * (1.0 + static_cast<double>(rng() % 3));
        break;
      case 5:  // huge times
        t = 1e5 * std::exp(spread * normal(rng));
        break;
      default:  // zeros among the times (a timer that did not tick)
        t = rng() % 3 == 0 ? 0.0 : base;
        break;
    }
  }
  return times;
}

struct RunCase {
  std::vector<double> times;
  std::vector<std::string> expected;  // the oracle's line, split at "|"
};

struct OracleRuns {
  std::vector<RunCase> cases;
  bool ready = false;
};

// Built and answered on first use, once per test program run.
const OracleRuns& oracleRuns() {
  static const OracleRuns runs = [] {
    OracleRuns r;
    std::mt19937_64 rng(7310);
    std::ostringstream input;
    for (int c = 0; c < 1500; ++c) {
      RunCase rc;
      rc.times = randomRun(rng, pickRunLength(rng));
      r.cases.push_back(std::move(rc));
    }
    // One long run, whose timeline parts are longer than NumPy's reduction block of 8192.
    r.cases.push_back({randomRun(rng, 400000), {}});
    for (const auto& rc : r.cases) {
      for (double t : rc.times) input << hexBits(t);
      input << '\n';
    }
    std::istringstream output(testing::runPython(kOracleScript, input.str()));
    std::string line;
    for (auto& rc : r.cases) {
      if (!std::getline(output, line)) return r;
      std::istringstream parts(line);
      for (std::string part; std::getline(parts, part, '|');) rc.expected.push_back(part);
      if (rc.expected.size() != 4) return r;
    }
    r.ready = true;
    return r;
  }();
  return runs;
}

TEST(LatencyStatsAgainstNumPy, WholeSummaryIsBitForBit) {
  ZK_REQUIRE_PYTHON();
  const OracleRuns& runs = oracleRuns();
  ASSERT_TRUE(runs.ready) << "the NumPy oracle gave no full answer";
  const char* const scalarKeys[] = {"avg_ms", "std_ms",  "median_ms", "p95_ms",
                                    "p99_ms", "best_ms", "ips",       "sustain_pct"};
  for (const auto& rc : runs.cases) {
    const Json stats = latencyStats(rc.times);
    const std::string where =
        std::to_string(rc.times.size()) + " times from " + hexBits(rc.times[0]);
    ASSERT_EQ(kSummaryKeys, keysOf(stats)) << where;

    const auto scalars = splitWords(rc.expected[0]);
    ASSERT_TRUE(stats["iterations"].is_number_integer()) << where;
    ASSERT_EQ(std::stoll(scalars[0]), stats["iterations"].get<int64_t>()) << where;
    for (std::size_t k = 0; k < std::size(scalarKeys); ++k) {
      ASSERT_TRUE(stats[scalarKeys[k]].is_number_float()) << scalarKeys[k] << ", " << where;
      ASSERT_TRUE(sameDouble(fromHexBits(scalars[k + 1]), stats[scalarKeys[k]].get<double>()))
          << scalarKeys[k] << ", " << where;
    }

    const auto histogram = splitWords(rc.expected[1]);
    ASSERT_EQ(histogram.size(), stats["lat_hist"].size()) << where;
    for (std::size_t k = 0; k < histogram.size(); ++k) {
      ASSERT_TRUE(sameDouble(fromHexBits(histogram[k]), stats["lat_hist"][k].get<double>()))
          << "lat_hist[" << k << "], " << where;
    }

    const auto range = splitWords(rc.expected[2]);
    ASSERT_TRUE(sameDouble(fromHexBits(range[0]), stats["hist_lo"].get<double>())) << where;
    ASSERT_TRUE(sameDouble(fromHexBits(range[1]), stats["hist_hi"].get<double>())) << where;

    const auto timeline = splitWords(rc.expected[3]);
    if (timeline == std::vector<std::string>{"None"}) {
      ASSERT_TRUE(stats["timeline_ms"].is_null()) << where;
      continue;
    }
    ASSERT_EQ(timeline.size(), stats["timeline_ms"].size()) << where;
    for (std::size_t k = 0; k < timeline.size(); ++k) {
      ASSERT_TRUE(sameDouble(fromHexBits(timeline[k]), stats["timeline_ms"][k].get<double>()))
          << "timeline_ms[" << k << "], " << where;
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Fixed cases.

std::vector<double> histogramWithPeakOnly() {
  std::vector<double> bins(24, 0.0);
  bins[0] = 1.0;
  return bins;
}

TEST(LatencyStats, SingleTime) {
  struct Case {
    double seconds;
    double histHi;
  } cases[] = {
      {0.002, 2.0 + 0.02},   // the range widens by 1 % of the time
      {1e-7, 1e-4 + 0.001},  // or by at least 0.001 ms
  };
  for (const auto& c : cases) {
    const Json stats = latencyStats(std::vector<double>{c.seconds});
    EXPECT_EQ(kSummaryKeys, keysOf(stats));
    EXPECT_EQ(1, stats["iterations"].get<int64_t>());
    const double ms = c.seconds * 1000.0;
    EXPECT_TRUE(sameDouble(ms, stats["p99_ms"].get<double>()));
    EXPECT_TRUE(sameDouble(ms, stats["best_ms"].get<double>()));
    EXPECT_TRUE(sameDouble(ms, stats["median_ms"].get<double>()));
    EXPECT_TRUE(sameDouble(c.histHi, stats["hist_hi"].get<double>()));
    EXPECT_EQ(histogramWithPeakOnly(), doublesOf(stats["lat_hist"]));
    EXPECT_TRUE(stats["timeline_ms"].is_null());
    EXPECT_TRUE(sameDouble(100.0, stats["sustain_pct"].get<double>()));
    EXPECT_TRUE(sameDouble(0.0, stats["std_ms"].get<double>()));
    EXPECT_TRUE(sameDouble(1.0 / c.seconds, stats["ips"].get<double>()));
  }
}

TEST(LatencyStats, TimelineSplitsIntoFortyPartsInRunOrder) {
  // 100 times: 20 parts of 3 and 20 of 2, each part's mean rounded to 4 decimals.
  std::vector<double> times(100);
  for (std::size_t i = 0; i < times.size(); ++i) times[i] = (1.0 + static_cast<double>(i)) / 1000.0;
  const Json stats = latencyStats(times);
  const auto timeline = doublesOf(stats["timeline_ms"]);
  ASSERT_EQ(40u, timeline.size());
  EXPECT_EQ(2.0, timeline[0]);    // (1 + 2 + 3) / 3
  EXPECT_EQ(59.0, timeline[19]);  // (58 + 59 + 60) / 3
  EXPECT_EQ(61.5, timeline[20]);  // (61 + 62) / 2
  EXPECT_EQ(99.5, timeline[39]);  // (99 + 100) / 2

  // Fewer than 4 times have no timeline; 4 times have one entry each, rounded on the exact
  // value: 0.00012345 s is 0.12344999999999999 ms, below the half.
  EXPECT_TRUE(latencyStats(std::vector<double>{0.001, 0.002, 0.003})["timeline_ms"].is_null());
  EXPECT_EQ(
      (std::vector<double>{0.1234, 1.0, 2.0, 3.0}),
      doublesOf(latencyStats(std::vector<double>{0.00012345, 0.001, 0.002, 0.003})["timeline_ms"]));
}

TEST(LatencyStats, EqualTimesAndSustain) {
  const Json equal = latencyStats(std::vector<double>(50, 0.004));
  EXPECT_EQ(histogramWithPeakOnly(), doublesOf(equal["lat_hist"]));
  EXPECT_TRUE(sameDouble(4.0, equal["hist_lo"].get<double>()));
  EXPECT_TRUE(sameDouble(4.0 + 0.04, equal["hist_hi"].get<double>()));
  EXPECT_TRUE(sameDouble(100.0, equal["sustain_pct"].get<double>()));

  // The last third twice as slow as the first: 50 %.
  const Json slower = latencyStats(std::vector<double>{0.001, 0.001, 0.0015, 0.0015, 0.002, 0.002});
  EXPECT_TRUE(sameDouble(50.0, slower["sustain_pct"].get<double>()));

  // Zero times: no rate, and no sustain figure beyond 100.
  const Json zeros = latencyStats(std::vector<double>{0.0, 0.0, 0.0});
  EXPECT_TRUE(std::isinf(zeros["ips"].get<double>()));
  EXPECT_TRUE(sameDouble(100.0, zeros["sustain_pct"].get<double>()));
  EXPECT_TRUE(sameDouble(0.001, zeros["hist_hi"].get<double>()));
}

TEST(LatencyStats, NanTimeIsCarriedNotFiltered) {
  const Json stats = latencyStats(std::vector<double>{0.001, kNan, 0.002, 0.003});
  for (const char* key : {"avg_ms", "std_ms", "ips", "best_ms", "hist_lo", "hist_hi", "p95_ms"}) {
    EXPECT_TRUE(std::isnan(stats[key].get<double>())) << key;
  }
  // The NaN sorts last, so the median of the four is (2 + 3) / 2.
  EXPECT_TRUE(sameDouble(2.5, stats["median_ms"].get<double>()));
  // Nothing lies inside a NaN range: every bin is empty.
  EXPECT_EQ(std::vector<double>(24, 0.0), doublesOf(stats["lat_hist"]));
  const auto timeline = doublesOf(stats["timeline_ms"]);
  ASSERT_EQ(4u, timeline.size());
  EXPECT_TRUE(std::isnan(timeline[1]));
  EXPECT_EQ(3.0, timeline[3]);
}

TEST(LatencyStats, EmptyListFails) {
  EXPECT_THROW(latencyStats(std::vector<double>{}), std::out_of_range);
}

TEST(BurstAndDrift, Cases) {
  struct Case {
    std::vector<double> times;
    double burstMs;
    double drift;
  } cases[] = {
      // Burst: the times starting at 0, 0.125, 0.25 and 0.375 s. Windows close after 2, 2, 1,
      // 1, 1, 1 times with medians 0.125, 0.125, 0.25 x 4; the overall median is 0.1875.
      {{0.125, 0.125, 0.125, 0.125, 0.25, 0.25, 0.25, 0.25}, 125.0, 1.3333333333333333},
      // Two times start before 0.4 s; five equal windows.
      {{0.3, 0.3, 0.3, 0.3, 0.3}, 300.0, 1.0},
      // One closed window is not enough for a drift figure; the open rest is dropped.
      {{0.1, 0.1, 0.1, 0.1}, 100.0, 1.0},
      // The overall median is zero: no drift figure.
      {{0.0, 0.0, 0.0, 0.3, 0.3}, 0.0, 1.0},
      // A single time is the whole burst.
      {{0.05}, 50.0, 1.0},
      {{}, kNan, 1.0},
  };
  for (const auto& c : cases) {
    const BurstDrift figures = burstAndDrift(c.times);
    EXPECT_TRUE(sameDouble(c.burstMs, figures.burstMs)) << c.times.size() << " times";
    EXPECT_TRUE(sameDouble(c.drift, figures.drift)) << c.times.size() << " times";
  }
}

}  // namespace
}  // namespace zentrik
