// The arithmetic behind output fidelity and the evaluation metrics, on vectors of 64-bit reals.
// Every sum here runs left to right from +0.0 in one accumulator, so that a result is the very
// double that the same loop gives anywhere else; means and percentiles are NumPy's (stats.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace zentrik::fidelity {

// Square root of the sum of v_i².
double norm(std::span<const double> v);
// Sum of a_i × b_i over the length of a (b must be at least as long).
double dot(std::span<const double> a, std::span<const double> b);
// Square root of the sum of (a_i − b_i)² over the length of a (b must be at least as long).
double normDiff(std::span<const double> a, std::span<const double> b);

// ln(x) / ln(10), with ln(10) as the double 2.302585092994046.
double log10ViaLn(double x);

// Signal-to-noise ratio of `out` against `ref` in dB: 120.0 when they are equal, none when the
// reference has no energy, otherwise 20 × log10(‖ref‖ / ‖out − ref‖), at most 120.
std::optional<double> snrDb(std::span<const double> ref, std::span<const double> out);

// The index of the first largest value; a NaN wins (the first NaN's index). 0 for an empty list.
size_t argmax(std::span<const double> v);

// The index c in [0, count) of the first largest of v[base + c × stride]; a NaN never replaces the
// current best, so a NaN first keeps index 0. count must be at least 1.
size_t stridedArgmax(std::span<const double> v, size_t base, size_t count, size_t stride);

// Cosine of a and b over the n elements from `start`: their dot product divided by
// max(‖a‖ × ‖b‖, 1e-12) of those elements.
double cosRow(std::span<const double> a, std::span<const double> b, size_t start, size_t n);

// Softmax after subtracting the largest value that is not NaN (minus infinity when none is).
std::vector<double> softmax1(std::span<const double> v);

// Strict weak order of doubles by their total order: −0.0 below +0.0, every NaN above every
// number (NaNs equal among themselves).
bool totalLess(double a, double b);

// The indices of the five largest values (all indices when there are at most five), taken from
// the indices sorted ascending by value in the total order, ties by ascending index. Returned in
// that ascending order.
std::vector<size_t> topK(std::span<const double> v);

// Which of `rows` equal rows of v (len(v) div rows values each) are decisive: the largest
// softmax probability of the row exceeds the second largest by at least 0.1. A row with one
// value has no runner-up and is decisive when that probability is at least 0.1; an empty row
// is not decisive.
std::vector<bool> decisiveMask(std::span<const double> v, size_t rows);

// Fraction of positions where the argmax over `axis` agrees between ref and out, both laid out
// in `shape` (ref's values must fill the shape): for every outer and inner index the first
// largest value wins and a NaN never replaces the current best.
double argmaxAgree(std::span<const double> ref, std::span<const double> out,
                   const std::vector<int64_t>& shape, size_t axis);

}  // namespace zentrik::fidelity
