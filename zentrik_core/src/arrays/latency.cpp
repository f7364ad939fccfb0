#include "arrays/latency.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <vector>

#include "arrays/stats.h"

namespace zentrik {
namespace {

// Most parts the timeline splits a run into.
constexpr std::size_t kTimelineParts = 40;

// Times that start within this many seconds of the run's start form the burst.
constexpr double kBurstSeconds = 0.4;

// A drift window closes once the times in it add up to this many seconds.
constexpr double kWindowSeconds = 0.25;

}  // namespace

Json latencyStats(std::span<const double> times) {
  const std::size_t n = times.size();
  if (n == 0) throw std::out_of_range("latencyStats: no iteration times");

  std::vector<double> ms(n);
  std::transform(times.begin(), times.end(), ms.begin(), [](double t) { return t * 1000.0; });

  const double mean = npMean(times);
  const std::size_t third = std::max<std::size_t>(n / 3, 1);
  const double first = npMean(times.first(third));
  const double last = npMean(times.last(third));

  const double lo = npMin(ms);
  OrderStatistics order(ms);
  const double median = order.median();
  const double p95 = order.percentile(95.0);
  const double p99 = order.percentile(99.0);
  // A run whose times are (nearly) all equal still gets a histogram range of positive width.
  double hi = p99;
  if (!std::isnan(lo) && !std::isnan(hi) && !(lo < hi)) hi = lo + std::max(0.01 * lo, 0.001);

  Json timeline = nullptr;
  if (n >= 4) {
    timeline = Json::array();
    for (const auto part : npArraySplit(ms, std::min(n, kTimelineParts))) {
      const double partMean = part.empty() ? std::numeric_limits<double>::quiet_NaN()
                                           : pairwiseSum(part) / static_cast<double>(part.size());
      timeline.push_back(pyRound(4, partMean));
    }
  }

  // The histogram counts the times clipped to [lo, hi]; the timeline no longer needs them
  // unclipped, so they are clipped in place.
  for (double& v : ms) v = v < lo ? lo : (v > hi ? hi : v);
  const auto counts = npHistogram(ms, lo, hi);
  int64_t peak = *std::max_element(counts.begin(), counts.end());
  if (peak == 0) peak = 1;
  Json histogram = Json::array();
  for (const int64_t count : counts) {
    histogram.push_back(pyRound(3, static_cast<double>(count) / static_cast<double>(peak)));
  }

  Json stats = Json::object();
  stats["iterations"] = static_cast<int64_t>(n);
  stats["avg_ms"] = mean * 1000.0;
  stats["std_ms"] = npStd(times) * 1000.0;
  stats["median_ms"] = median;
  stats["p95_ms"] = p95;
  stats["p99_ms"] = p99;
  stats["best_ms"] = lo;
  stats["ips"] = 1.0 / mean;
  stats["sustain_pct"] = last > 0.0 ? first / last * 100.0 : 100.0;
  stats["lat_hist"] = std::move(histogram);
  stats["hist_lo"] = lo;
  stats["hist_hi"] = hi;
  stats["timeline_ms"] = std::move(timeline);
  return stats;
}

BurstDrift burstAndDrift(std::span<const double> times) {
  const double median = npMedian(times);
  std::vector<double> burst;
  std::vector<double> window;
  std::vector<double> windowMedians;
  double elapsed = 0.0;
  double windowSum = 0.0;
  for (const double t : times) {
    if (elapsed < kBurstSeconds) burst.push_back(t);
    window.push_back(t);
    windowSum += t;
    if (windowSum >= kWindowSeconds) {
      windowMedians.push_back(npMedian(window));
      window.clear();
      windowSum = 0.0;
    }
    elapsed += t;
  }
  // The slowest window, the first of equals, as Python's max() picks it.
  double drift = 1.0;
  if (windowMedians.size() >= 2 && median > 0.0) {
    double slowest = windowMedians.front();
    for (const double m : windowMedians) {
      if (m > slowest) slowest = m;
    }
    drift = slowest / median;
  }
  return {npMedian(burst) * 1000.0, drift};
}

}  // namespace zentrik
