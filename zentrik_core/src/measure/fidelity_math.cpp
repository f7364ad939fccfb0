/*
 * Provides the norms, cosines, softmax, ranking and argmax comparisons from which fidelity figures
 * are built. The functions are stateless and read spans without copying them, except where values
 * have to be sorted or transformed. They differ in how they treat NaN, so one argmax or ordering
 * cannot stand in for another.
 */
#include "measure/fidelity_math.h"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <stdexcept>

namespace zentrik::fidelity {

// The squares are not scaled, so values beyond about 1e154 give infinity.
double norm(std::span<const double> v) {
  double sum = 0.0;
  for (double x : v) sum += x * x;
  return std::sqrt(sum);
}

double dot(std::span<const double> a, std::span<const double> b) {
  double sum = 0.0;
  for (size_t i = 0; i < a.size(); ++i) sum += a[i] * b[i];
  return sum;
}

double normDiff(std::span<const double> a, std::span<const double> b) {
  double sum = 0.0;
  for (size_t i = 0; i < a.size(); ++i) {
    const double d = a[i] - b[i];
    sum += d * d;
  }
  return std::sqrt(sum);
}

double log10ViaLn(double x) {
  return std::log(x) / 2.302585092994046;
}

std::optional<double> snrDb(std::span<const double> ref, std::span<const double> out) {
  const double d = normDiff(out, ref);
  // Comes before the energy test, so two all-zero inputs give 120 and not an empty result.
  if (d == 0.0) return 120.0;
  const double signal = norm(ref);
  // Written as a negation so that a NaN norm is refused along with 0.
  if (!(signal > 0.0)) return std::nullopt;
  const double db = 20.0 * log10ViaLn(signal / d);
  return db > 120.0 ? 120.0 : db;
}

size_t argmax(std::span<const double> v) {
  size_t best = 0;
  for (size_t i = 0; i < v.size(); ++i) {
    // Returning at once means v[best] is never NaN in the comparison below.
    if (std::isnan(v[i])) return i;
    if (v[i] > v[best]) best = i;
  }
  return best;
}

double cosRow(std::span<const double> a, std::span<const double> b, size_t start, size_t n) {
  const auto ra = a.subspan(start, n);
  const auto rb = b.subspan(start, n);
  const double product = norm(ra) * norm(rb);
  // A NaN product stays NaN, as max() of NaN and a number does in the reference arithmetic.
  const double denominator = product < 1e-12 ? 1e-12 : product;
  return dot(ra, rb) / denominator;
}

std::vector<double> softmax1(std::span<const double> v) {
  double m = -INFINITY;
  for (double x : v)
    if (!std::isnan(x) && x > m) m = x;
  std::vector<double> e(v.size());
  double sum = 0.0;
  for (size_t i = 0; i < v.size(); ++i) {
    // Subtracting the maximum keeps finite inputs from overflowing: (1000, 1000) becomes exp(0)
    // twice and gives 0.5 each. A NaN input makes the sum, and with it every result, NaN.
    e[i] = std::exp(v[i] - m);
    sum += e[i];
  }
  for (double& x : e) x /= sum;
  return e;
}

// Sorting with plain < would break the strict weak order std::sort requires once a NaN is present.
bool totalLess(double a, double b) {
  if (std::isnan(a) || std::isnan(b)) return !std::isnan(a);
  if (a == b) return std::signbit(a) && !std::signbit(b);
  return a < b;
}

std::vector<size_t> topK(std::span<const double> v) {
  std::vector<size_t> order(v.size());
  std::iota(order.begin(), order.end(), size_t{0});
  std::stable_sort(order.begin(), order.end(),
                   [&](size_t i, size_t j) { return totalLess(v[i], v[j]); });
  // Dropping from the front loses the lowest indices among ties: six equal values leave indices 1
  // to 5.
  if (order.size() > 5) order.erase(order.begin(), order.end() - 5);
  return order;
}

std::vector<bool> decisiveMask(std::span<const double> v, size_t rows) {
  std::vector<bool> mask(rows, false);
  if (rows == 0) return mask;
  const size_t width = v.size() / rows;
  for (size_t r = 0; r < rows; ++r) {
    if (width == 0) continue;
    std::vector<double> p = softmax1(v.subspan(r * width, width));
    std::sort(p.begin(), p.end(), totalLess);
    const double runnerUp = width > 1 ? p[width - 2] : 0.0;
    // A NaN probability makes the comparison false, so such a row is not decisive.
    mask[r] = p[width - 1] - runnerUp >= 0.1;
  }
  return mask;
}

// With base 1, count 3 and stride 4 it compares v[1], v[5] and v[9].
size_t stridedArgmax(std::span<const double> v, size_t base, size_t count, size_t stride) {
  size_t index = 0;
  double value = v[base];
  for (size_t c = 1; c < count; ++c) {
    const double x = v[base + c * stride];
    if (x > value) {
      value = x;
      index = c;
    }
  }
  return index;
}

double argmaxAgree(std::span<const double> ref, std::span<const double> out,
                   const std::vector<int64_t>& shape, size_t axis) {
  const auto classes = static_cast<size_t>(shape.at(axis));
  // The distance between neighbouring classes is the product of the dimensions after the axis. For
  // shape {2, 3, 4} and axis 1, classes is 3, inner 4 and outer 24 / 12 = 2, which makes 8
  // compared positions.
  size_t inner = 1;
  for (size_t k = axis + 1; k < shape.size(); ++k) inner *= static_cast<size_t>(shape[k]);
  // Ensures outer is at least 1, so the final division is never by 0 and every index stays inside
  // both spans.
  if (classes * inner == 0 || ref.size() < classes * inner || out.size() < ref.size())
    throw std::invalid_argument("argmax agreement needs values that fill the shape");
  const size_t outer = ref.size() / (classes * inner);
  size_t agree = 0;
  for (size_t o = 0; o < outer; ++o)
    for (size_t j = 0; j < inner; ++j) {
      const size_t base = o * classes * inner + j;
      if (stridedArgmax(ref, base, classes, inner) == stridedArgmax(out, base, classes, inner))
        ++agree;
    }
  return static_cast<double>(agree) / static_cast<double>(outer * inner);
}

}  // namespace zentrik::fidelity
