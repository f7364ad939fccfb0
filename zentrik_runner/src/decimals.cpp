#include "decimals.h"

#include <charconv>
#include <cmath>
#include <string>

#include "base/errors.h"

namespace zentrik {
namespace {

// Enough fraction digits to write any double exactly: its binary fraction has at most 1074
// places, and each binary place needs one decimal place.
constexpr int kExactDigits = 1074;

}  // namespace

std::string withDecimals(double value, int decimals) {
  if (decimals < 0)
    throw ArgumentError("decimals", "must not be negative", std::to_string(decimals));
  if (std::isnan(value)) return "nan";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";

  // The exact decimal expansion of |value|; the first dropped digit decides, because a digit of
  // 5 or more means at least half a unit of the last kept place.
  char buf[320 + kExactDigits];
  const auto written = std::to_chars(buf, buf + sizeof buf, std::fabs(value),
                                     std::chars_format::fixed, kExactDigits);
  std::string exact(buf, written.ptr);
  const size_t point = exact.find('.');
  // Beyond the exact digits every further one is 0.
  if (exact.size() < point + 2 + static_cast<size_t>(decimals))
    exact.resize(point + 2 + static_cast<size_t>(decimals), '0');
  std::string digits = exact.substr(0, point) + exact.substr(point + 1, decimals);
  const bool up = exact[point + 1 + decimals] >= '5';
  if (up) {
    size_t i = digits.size();
    while (i > 0 && digits[i - 1] == '9') digits[--i] = '0';
    if (i == 0)
      digits.insert(digits.begin(), '1');
    else
      ++digits[i - 1];
  }
  std::string out = std::signbit(value) ? "-" : "";
  const size_t whole = digits.size() - static_cast<size_t>(decimals);
  out.append(digits, 0, whole);
  if (decimals > 0) out.append(".").append(digits, whole, std::string::npos);
  return out;
}

}  // namespace zentrik
