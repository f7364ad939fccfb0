#include "arrays/stats.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <stdexcept>
#include <string>
#include <system_error>

#include "base/errors.h"

namespace zentrik {
namespace {

// NumPy's reductions hand the summation loop at most this many values at a time (the default
// iterator buffer size) and add the partial results to the running total.
constexpr std::size_t kReduceBlock = 8192;

// Pairwise summation of `count` terms from `start`, term(i) giving the i-th term. This is the
// exact order of NumPy's pairwise_sum, so the rounding of every intermediate sum matches.
template <class Term>
double pairwiseTerms(const Term& term, std::size_t start, std::size_t count) {
  if (count < 8) {
    double sum = 0.0;
    for (std::size_t i = 0; i < count; ++i) sum += term(start + i);
    return sum;
  }
  if (count <= 128) {
    double r[8];
    for (std::size_t j = 0; j < 8; ++j) r[j] = term(start + j);
    const std::size_t full = count - count % 8;
    std::size_t i = 8;
    for (; i < full; i += 8) {
      for (std::size_t j = 0; j < 8; ++j) r[j] += term(start + i + j);
    }
    double sum = ((r[0] + r[1]) + (r[2] + r[3])) + ((r[4] + r[5]) + (r[6] + r[7]));
    for (; i < count; ++i) sum += term(start + i);
    return sum;
  }
  std::size_t half = count / 2;
  half -= half % 8;
  return pairwiseTerms(term, start, half) + pairwiseTerms(term, start + half, count - half);
}

// The reduction as NumPy runs it: blocks of kReduceBlock terms, each summed pairwise, added left
// to right to the identity +0.0.
template <class Term>
double reduceTerms(const Term& term, std::size_t start, std::size_t count) {
  double total = 0.0;
  for (std::size_t done = 0; done < count; done += kReduceBlock) {
    total += pairwiseTerms(term, start + done, std::min(kReduceBlock, count - done));
  }
  return total;
}

// Integer keys whose signed order is the total order of doubles: negative values have their
// magnitude bits flipped, so -0.0 maps to -1 and +0.0 to 0; every NaN maps to the largest key.
constexpr int64_t kNanKey = std::numeric_limits<int64_t>::max();

int64_t toKey(double v) {
  if (std::isnan(v)) return kNanKey;
  const auto bits = std::bit_cast<int64_t>(v);
  return bits ^ ((bits >> 63) & std::numeric_limits<int64_t>::max());
}

double fromKey(int64_t key) {
  return std::bit_cast<double>(key ^ ((key >> 63) & std::numeric_limits<int64_t>::max()));
}

double linearInterpolation(double a, double b, double g) {
  // NumPy's _lerp: the weight decides which end the difference is taken from.
  const double diff = b - a;
  return g >= 0.5 ? b - diff * (1.0 - g) : a + diff * g;
}

}  // namespace

double pairwiseSum(std::span<const double> values, std::size_t start, std::size_t count) {
  if (start > values.size()) throw std::out_of_range("pairwiseSum: start beyond the list");
  const std::size_t rest = values.size() - start;
  if (count == kToEnd) count = rest;
  if (count > rest) throw std::out_of_range("pairwiseSum: range beyond the list");
  const double* data = values.data();
  return reduceTerms([data](std::size_t i) { return data[i]; }, start, count);
}

double npMean(std::span<const double> values) {
  if (values.empty()) return std::numeric_limits<double>::quiet_NaN();
  return pairwiseSum(values) / static_cast<double>(values.size());
}

double npStd(std::span<const double> values) {
  if (values.empty()) return std::numeric_limits<double>::quiet_NaN();
  const double mean = npMean(values);
  const double* data = values.data();
  // The squared deviations are produced as they are summed; the order of additions is that of
  // summing the list of them.
  const double squares = reduceTerms(
      [data, mean](std::size_t i) {
        const double d = data[i] - mean;
        return d * d;
      },
      0, values.size());
  return std::sqrt(squares / static_cast<double>(values.size()));
}

OrderStatistics::OrderStatistics(std::span<const double> values) : keys_(values.size()) {
  std::transform(values.begin(), values.end(), keys_.begin(), toKey);
}

double OrderStatistics::at(std::size_t rank) {
  if (rank >= keys_.size()) throw std::out_of_range("OrderStatistics: rank beyond the list");
  auto it = std::lower_bound(fixed_.begin(), fixed_.end(), rank);
  if (it != fixed_.end() && *it == rank) return fromKey(keys_[rank]);
  // Every key left of a fixed rank is not greater than it and every key right of it not less,
  // so `rank` only needs ordering within the gap between its fixed neighbours.
  const std::size_t lo = it == fixed_.begin() ? 0 : *(it - 1) + 1;
  const std::size_t hi = it == fixed_.end() ? keys_.size() : *it;
  const auto first = keys_.begin() + static_cast<std::ptrdiff_t>(lo);
  const auto last = keys_.begin() + static_cast<std::ptrdiff_t>(hi);
  const auto target = keys_.begin() + static_cast<std::ptrdiff_t>(rank);
  if (rank == lo) {
    std::iter_swap(first, std::min_element(first, last));
  } else if (rank + 1 == hi) {
    std::iter_swap(target, std::max_element(first, last));
  } else {
    std::nth_element(first, target, last);
  }
  fixed_.insert(it, rank);
  return fromKey(*target);
}

double OrderStatistics::median() {
  const std::size_t n = keys_.size();
  if (n == 0) return std::numeric_limits<double>::quiet_NaN();
  const double upper = at(n / 2);
  if (n % 2 == 1) return upper;
  return (at(n / 2 - 1) + upper) / 2.0;
}

double OrderStatistics::percentile(double q) {
  if (!(q >= 0.0 && q <= 100.0)) {
    throw std::invalid_argument("percentile: q must lie between 0 and 100");
  }
  const std::size_t n = keys_.size();
  if (n == 0) return std::numeric_limits<double>::quiet_NaN();
  const double p = q / 100.0;
  // NumPy's virtual index for linear interpolation, (n - 1) * p. The general form
  // n*p + (1 - p) - 1 is equal in exact arithmetic but not in doubles (for n = 2 at q = 1 it
  // gives 0.010000000000000009 instead of 0.01), so it is not used.
  const double x = static_cast<double>(n - 1) * p;
  const double f = std::floor(x);
  // 0 <= x <= n - 1 because 0 <= p <= 1, so only the upper neighbour needs clamping.
  const auto i = static_cast<std::size_t>(f);
  const std::size_t j = std::min(i + 1, n - 1);
  const double a = at(i);
  const double b = at(j);
  return linearInterpolation(a, b, x - f);
}

double npMedian(std::span<const double> values) {
  return OrderStatistics(values).median();
}

double npPercentile(std::span<const double> values, double q) {
  return OrderStatistics(values).percentile(q);
}

double pyMedian(std::span<const double> values) {
  if (values.empty()) throw std::out_of_range("pyMedian: no median of an empty list");
  return npMedian(values);
}

std::array<int64_t, kHistogramBins> npHistogram(std::span<const double> values, double lo,
                                                double hi) {
  constexpr auto bins = static_cast<double>(kHistogramBins);
  // Edges as numpy.linspace(lo, hi, 25) computes them.
  std::array<double, kHistogramBins + 1> edges;
  const double range = hi - lo;
  const double step = range / bins;
  for (std::size_t k = 0; k < kHistogramBins; ++k) {
    const auto kd = static_cast<double>(k);
    edges[k] = step == 0.0 ? (kd / bins) * range + lo : kd * step + lo;
  }
  edges[kHistogramBins] = hi;

  constexpr std::size_t lastBin = kHistogramBins - 1;
  const auto binOf = [&edges, lo, range](double v) {
    // The estimate is within one bin of the right one; the edge comparisons settle it. A
    // non-finite estimate (only from infinite bounds) starts at the first bin.
    const double estimate = ((v - lo) / range) * bins;
    std::size_t k = estimate >= 0.0 && estimate < bins ? static_cast<std::size_t>(estimate)
                                                       : (estimate >= bins ? lastBin : 0);
    if (k > 0 && v < edges[k]) --k;
    if (k != lastBin && v >= edges[k + 1]) ++k;
    return k;
  };
  // Latencies crowd into a few bins; counting consecutive values into separate tallies keeps
  // the increments of one bin from waiting on each other.
  constexpr std::size_t lanes = 4;
  std::array<std::array<int64_t, kHistogramBins>, lanes> tallies{};
  for (std::size_t i = 0; i < values.size(); ++i) {
    const double v = values[i];
    if (v >= lo && v <= hi) ++tallies[i % lanes][binOf(v)];
  }
  std::array<int64_t, kHistogramBins> counts{};
  for (const auto& tally : tallies) {
    for (std::size_t k = 0; k < kHistogramBins; ++k) counts[k] += tally[k];
  }
  return counts;
}

std::vector<std::span<const double>> npArraySplit(std::span<const double> values,
                                                  std::size_t sections) {
  if (sections == 0) throw IntegerDivisionByZeroError();
  const std::size_t base = values.size() / sections;
  const std::size_t extra = values.size() % sections;
  std::vector<std::span<const double>> parts;
  parts.reserve(sections);
  std::size_t offset = 0;
  for (std::size_t s = 0; s < sections; ++s) {
    const std::size_t length = base + (s < extra ? 1 : 0);
    parts.push_back(values.subspan(offset, length));
    offset += length;
  }
  return parts;
}

double npMin(std::span<const double> values) {
  if (values.empty()) throw std::out_of_range("npMin: no minimum of an empty list");
  double smallest = values[0];
  bool sawNan = false;
  // NumPy keeps the value so far only while it is strictly smaller: of equal values (0.0 and
  // -0.0) the later one wins.
  for (const double v : values.subspan(1)) {
    sawNan |= std::isnan(v);
    if (!(smallest < v)) smallest = v;
  }
  sawNan |= std::isnan(values[0]);
  return sawNan ? std::numeric_limits<double>::quiet_NaN() : smallest;
}

double pyRound(int digits, double x) {
  if (digits < 0) throw std::invalid_argument("pyRound: digits must not be negative");
  if (!std::isfinite(x) || x == 0.0) return x;
  // Beyond 323 digits every double is its own nearest rounding (Python returns x unchanged
  // there too), and the fixed text would only grow.
  if (digits > 323) return x;
  // Fixed notation with `digits` decimals is the exact binary value rounded half to even; the
  // text read back gives the nearest double, and "-0.00" reads back as -0.0.
  char text[1 + 309 + 1 + 323 + 1];
  const auto printed = std::to_chars(text, text + sizeof text, x, std::chars_format::fixed, digits);
  double rounded = 0.0;
  std::from_chars(text, printed.ptr, rounded);
  return rounded;
}

}  // namespace zentrik
