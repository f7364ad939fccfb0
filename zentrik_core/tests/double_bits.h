// Exact double comparisons and transfer for oracle tests: doubles cross to the Python oracle and
// back as the 16 hexadecimal digits of their bits, and are compared bit for bit.
#pragma once

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace zentrik::testing {

// The bits of a double as 16 lowercase hexadecimal digits, most significant first; Python reads
// them with bytes.fromhex and the big-endian format '>d'.
inline std::string hexBits(double v) {
  static const char digits[] = "0123456789abcdef";
  auto bits = std::bit_cast<uint64_t>(v);
  std::string text(16, '0');
  for (int i = 15; i >= 0; --i, bits >>= 4) text[static_cast<std::size_t>(i)] = digits[bits & 15];
  return text;
}

inline double fromHexBits(const std::string& text) {
  return std::bit_cast<double>(static_cast<uint64_t>(std::stoull(text, nullptr, 16)));
}

// The whitespace-separated words of a line of oracle output.
inline std::vector<std::string> splitWords(const std::string& text) {
  std::istringstream in(text);
  std::vector<std::string> words;
  for (std::string w; in >> w;) words.push_back(w);
  return words;
}

// Equal bit for bit; any two NaNs count as equal (NumPy and C++ may differ in NaN payloads).
inline ::testing::AssertionResult sameDouble(double expected, double actual) {
  if ((std::isnan(expected) && std::isnan(actual)) ||
      std::bit_cast<uint64_t>(expected) == std::bit_cast<uint64_t>(actual)) {
    return ::testing::AssertionSuccess();
  }
  char text[128];
  std::snprintf(text, sizeof text, "expected %.17g (%a), got %.17g (%a)", expected, expected,
                actual, actual);
  return ::testing::AssertionFailure() << text;
}

}  // namespace zentrik::testing
