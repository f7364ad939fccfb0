// The JSON writer for data files and digested texts. Its output is, byte for byte, what Python's
// json.dumps writes for the same data with ensure_ascii and allow_nan on: pure ASCII, integers as
// integers, reals in Python's repr, NaN and the infinities spelled as Python spells them, keys in
// insertion order unless sorted.
#pragma once

#include <optional>
#include <string>

#include "json/json.h"

namespace zentrik {

struct PyJsonOptions {
  // Spaces per nesting level; none writes everything on one line. A negative indent acts as 0.
  std::optional<int> indent = std::nullopt;
  // Written between items; none means ", " on one line and "," when indented.
  std::optional<std::string> itemSeparator = std::nullopt;
  // Written between a key and its value.
  std::string keySeparator = ": ";
  // Keys ordered by code point, as Python's sort_keys orders them.
  bool sortKeys = false;
};

// The JSON text of `value` under `options`, without a trailing newline.
// Texts are read as UTF-8 in which a three-byte sequence may also encode a lone surrogate (written
// as its \udXXX escape); bytes that are not UTF-8 are written as U+FFFD, one per maximal ill-formed
// subsequence, as Python's "replace" decoding gives. Nesting depth is not limited.
// Throws ArgumentError "not JSON-serializable: <type>" for binary and discarded values.
std::string pyJsonDumps(const Json& value, const PyJsonOptions& options = {});

// The canonical text over which digests are taken: keys sorted, separators "," and ":", one line.
std::string canonicalJson(const Json& map);

// Python's repr of a float, with the JSON spellings "NaN", "Infinity" and "-Infinity" for the
// non-finite values.
std::string pyFloatRepr(double x);

// Appends pyFloatRepr(x) to `out`.
void appendPyFloatRepr(std::string& out, double x);

}  // namespace zentrik
