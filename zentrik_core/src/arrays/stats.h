// Statistics that give the very doubles NumPy 1.24 and Python give for the same list: NumPy's
// blocked pairwise summation, mean, population standard deviation, median, linear-interpolation
// percentile, 24-bin histogram and array_split, and Python's statistics.median and round().
//
// Wherever values are ordered, the order is ascending by the total order of doubles (-0.0 before
// +0.0, NaN after everything), and it is taken on a copy: inputs are never changed.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>
#include <vector>

namespace zentrik {

// Marks "up to the end of the list" for pairwiseSum's count.
inline constexpr std::size_t kToEnd = std::numeric_limits<std::size_t>::max();

// The sum of `count` values from index `start`, added up exactly as NumPy's add.reduce does it:
// the values are taken in blocks of 8192, each block is summed pairwise (plain left-to-right
// below 8 values, eight interleaved accumulators up to 128, halves above that) and the block
// sums are added left to right to +0.0. Throws std::out_of_range when the range does not lie
// inside `values`.
double pairwiseSum(std::span<const double> values, std::size_t start = 0,
                   std::size_t count = kToEnd);

// numpy.mean: pairwiseSum / n; NaN for an empty list.
double npMean(std::span<const double> values);

// numpy.std: the population standard deviation (divisor n) from the pairwise sum of the squared
// deviations from npMean; NaN for an empty list.
double npStd(std::span<const double> values);

// numpy.median of the sorted copy: the middle value, or (a + b) / 2 of the two middle values;
// NaN for an empty list. A NaN sorts last and so enters the result only from a middle place.
double npMedian(std::span<const double> values);

// numpy.percentile with linear interpolation, q in percent; NaN for an empty list. The virtual
// index is NumPy's (n - 1) * q / 100. Throws std::invalid_argument for q outside 0 to 100 (and
// for NaN), as NumPy refuses those.
double npPercentile(std::span<const double> values, double q);

// Number of bins of npHistogram.
inline constexpr std::size_t kHistogramBins = 24;

// numpy.histogram with 24 equal bins over [lo, hi] (the caller ensures lo < hi): values outside
// the range and NaN are not counted; the last bin includes hi.
std::array<int64_t, kHistogramBins> npHistogram(std::span<const double> values, double lo,
                                                double hi);

// numpy.array_split: `sections` consecutive parts, the first n mod sections of them one value
// longer; parts are empty when sections > n. The parts are views into `values`. Zero sections
// throws IntegerDivisionByZeroError.
std::vector<std::span<const double>> npArraySplit(std::span<const double> values,
                                                  std::size_t sections);

// numpy.min: the smallest value, NaN when any value is NaN; of equal values such as 0.0 and -0.0
// the later one, as NumPy's element-by-element loop answers (its vector loops may keep another
// zero, depending on the machine). Throws std::out_of_range for an empty list.
double npMin(std::span<const double> values);

// statistics.median: the same arithmetic as npMedian; throws std::out_of_range for an empty list.
double pyMedian(std::span<const double> values);

// Python's round(x, digits) for digits >= 0: half to even on the exact binary value of x, then
// the double nearest to the rounded decimal. NaN, infinities and zeros come back unchanged; a
// result that rounds to zero keeps the sign of x. Throws std::invalid_argument for digits < 0.
double pyRound(int digits, double x);

// The sorted copy of a list, ordered only as far as the ranks asked for need: each lookup
// partitions the copy around the rank it asks for, so a few order statistics of a long list cost
// a few linear passes instead of a full sort. Holds its own copy; the input may go away.
class OrderStatistics {
 public:
  explicit OrderStatistics(std::span<const double> values);

  std::size_t size() const { return keys_.size(); }

  // The value at `rank` (0-based) of the sorted copy. Requires rank < size().
  double at(std::size_t rank);

  // npMedian of the list.
  double median();

  // npPercentile of the list.
  double percentile(double q);

 private:
  std::vector<int64_t> keys_;       // values mapped to integers in the total order of doubles
  std::vector<std::size_t> fixed_;  // ascending ranks already in their sorted place
};

}  // namespace zentrik
