// Numbers and values printed exactly as Python's str(), repr() and format() print them, and
// html.escape with quotes. Every rounding to a number of decimals is half to even on the exact
// binary value of the double (2.675 gives 2.67 with two decimals, 0.125 gives 0.12).
#pragma once

#include <string>
#include <string_view>

#include "json/json.h"

namespace zentrik {

// Python's str() of a JSON-like value: None/True/False, "nan"/"inf"/"-inf" for non-finite reals,
// a text unchanged, lists and maps with their items in repr form.
std::string pyStr(const Json& value);

// Python's repr(): like pyStr, but a text is quoted and escaped. Characters beyond ASCII are
// written as they are.
std::string pyRepr(const Json& value);

// format(value, ".<decimals>f"), or ",.<decimals>f" with `group`: "nan", "inf" and "-inf" for
// non-finite values; the sign stays when the rounded value is zero ("-0.00").
// Throws ArgumentError for negative decimals.
std::string pyFixed(double value, int decimals, bool group = false);

// format(value, ".<decimals>%"): pyFixed of value × 100, then "%".
std::string pyPercent(double value, int decimals);

// format(value, "g"): six significant digits, trailing zeros removed, exponent form outside
// 1e-4 <= |value| < 1e6 (after rounding).
std::string pyG(double value);

// html.escape(text, quote=True): & < > " ' become &amp; &lt; &gt; &quot; &#x27;.
std::string htmlEscape(std::string_view text);

}  // namespace zentrik
