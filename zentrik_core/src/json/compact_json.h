// The compact JSON encoder of the worker line protocol and of the documents handed to backend
// libraries: no blanks between tokens, keys in the order the value holds them, integers without a
// fraction, reals in their shortest round-trip form that always shows a decimal point or an
// exponent ("2.0", "0.25", "1e+21"), so that a reader tells integers from reals by their form.
#pragma once

#include <string>

#include "json/json.h"

namespace zentrik {

// The compact JSON text of `value`.
// Texts are written in UTF-8 as they are, except that the quote, the backslash and every control
// character (U+0000 to U+001F, U+007F to U+009F) are escaped, so the text never holds a raw line
// break; each ill-formed UTF-8 sequence (maximal subpart, encoded surrogates included) is written
// as U+FFFD, so the result is always valid UTF-8. Non-finite reals, which JSON cannot spell, are
// written as null. Nesting depth is limited by memory only.
// Throws ArgumentError "not JSON-serializable: <type>" for binary and discarded values.
std::string compactJson(const Json& value);

// Appends compactJson(value) to `out`.
void appendCompactJson(std::string& out, const Json& value);

}  // namespace zentrik
