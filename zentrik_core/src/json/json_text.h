// Pieces of JSON text that the JSON writers (the wire encoder and the Python-exact writer) spell
// the same way: UTF-8 decoding of texts, the escapes of ASCII characters and of UTF-16 code units,
// and the leaves other than reals and texts. Each writer keeps its own rules for what beyond ASCII
// it escapes and how it writes reals.
#pragma once

#include <charconv>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "json/json.h"

namespace zentrik::detail {

inline constexpr char kHexDigits[] = "0123456789abcdef";

// What decodeUtf8 gives for an ill-formed sequence; writers put U+FFFD in its place.
inline constexpr uint32_t kIllFormed = 0xFFFFFFFF;
inline constexpr uint32_t kReplacement = 0xFFFD;
inline constexpr char kReplacementUtf8[] = "\xEF\xBF\xBD";

// Whether a three-byte encoding of a surrogate (U+D800..U+DFFF) decodes as that code point.
enum class Surrogates { Reject, Accept };

// Decodes the sequence at p[0..n) whose lead byte is not ASCII into `cp` and returns its length.
// An ill-formed sequence gives kIllFormed and the length of its maximal ill-formed subpart (at
// least 1), as a replacing decoder splits it. With Surrogates::Accept only a complete surrogate
// encoding counts; a partial one is split as strict UTF-8 splits it.
inline size_t decodeUtf8(const unsigned char* p, size_t n, uint32_t& cp, Surrogates surrogates) {
  auto cont = [&](size_t i, unsigned lo, unsigned hi) { return i < n && p[i] >= lo && p[i] <= hi; };
  const unsigned b0 = p[0];
  cp = kIllFormed;
  if (b0 < 0xC2) return 1;
  if (b0 < 0xE0) {
    if (!cont(1, 0x80, 0xBF)) return 1;
    cp = ((b0 & 0x1F) << 6) | (p[1] & 0x3F);
    return 2;
  }
  if (b0 < 0xF0) {
    // E0 needs A0..BF after it (no overlong forms), ED needs 80..9F unless surrogates count.
    const bool surrogate = surrogates == Surrogates::Accept && b0 == 0xED && cont(1, 0xA0, 0xBF) &&
                           cont(2, 0x80, 0xBF);
    if (!cont(1, b0 == 0xE0 ? 0xA0 : 0x80, b0 == 0xED && !surrogate ? 0x9F : 0xBF)) return 1;
    if (!cont(2, 0x80, 0xBF)) return 2;
    cp = ((b0 & 0x0F) << 12) | ((p[1] & 0x3F) << 6) | (p[2] & 0x3F);
    return 3;
  }
  if (b0 < 0xF5) {
    if (!cont(1, b0 == 0xF0 ? 0x90 : 0x80, b0 == 0xF4 ? 0x8F : 0xBF)) return 1;
    if (!cont(2, 0x80, 0xBF)) return 2;
    if (!cont(3, 0x80, 0xBF)) return 3;
    cp = ((b0 & 0x07) << 18) | ((p[1] & 0x3F) << 12) | ((p[2] & 0x3F) << 6) | (p[3] & 0x3F);
    return 4;
  }
  return 1;
}

// Appends the escape \uXXXX (lowercase digits) of one UTF-16 code unit.
inline void appendU16Escape(std::string& out, uint32_t unit) {
  const char e[6] = {'\\',
                     'u',
                     kHexDigits[(unit >> 12) & 0xF],
                     kHexDigits[(unit >> 8) & 0xF],
                     kHexDigits[(unit >> 4) & 0xF],
                     kHexDigits[unit & 0xF]};
  out.append(e, 6);
}

// How each ASCII byte is written inside a JSON text: 0 for the byte itself, else the letter of its
// two-character escape, or 'u' for a \u00XX escape (the other controls and DEL).
struct AsciiEscapes {
  char code[128] = {};
  constexpr AsciiEscapes() {
    for (int c = 0; c < 0x20; ++c) code[c] = 'u';
    code[0x7F] = 'u';
    code['"'] = '"';
    code['\\'] = '\\';
    code['\b'] = 'b';
    code['\t'] = 't';
    code['\n'] = 'n';
    code['\f'] = 'f';
    code['\r'] = 'r';
  }
};
inline constexpr AsciiEscapes kAsciiEscapes;

// Appends `text` in double quotes, ASCII escaped as every JSON writer escapes it. Each sequence
// whose lead byte is beyond ASCII goes to `beyond(out, p, n)`, which writes it from p[0..n) and
// returns how many bytes it took (at least 1).
template <class Beyond>
void appendJsonString(std::string& out, std::string_view text, Beyond&& beyond) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const size_t n = text.size();
  out.push_back('"');
  size_t i = 0;
  while (i < n) {
    // Copy the longest run of bytes that stand for themselves in one go.
    size_t run = i;
    while (run < n && p[run] < 0x80 && kAsciiEscapes.code[p[run]] == 0) ++run;
    out.append(text.data() + i, run - i);
    i = run;
    if (i == n) break;
    const unsigned b = p[i];
    if (b >= 0x80) {
      i += beyond(out, p + i, n - i);
      continue;
    }
    const char code = kAsciiEscapes.code[b];
    if (code == 'u') {
      appendU16Escape(out, b);
    } else {
      out.push_back('\\');
      out.push_back(code);
    }
    ++i;
  }
  out.push_back('"');
}

template <class Int>
void appendInteger(std::string& out, Int v) {
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

// Appends null, true, false or an integer as JSON spells them. Throws ArgumentError
// "not JSON-serializable: <type>" for any other kind of value.
void appendJsonLiteral(std::string& out, const Json& value);

// Appends a leaf of a JSON text: a real through `real(out, x)`, a text through `text(out, s)`,
// anything else through appendJsonLiteral.
template <class Real, class Text>
void appendJsonLeaf(std::string& out, const Json& value, Real&& real, Text&& text) {
  if (value.is_number_float())
    real(out, value.get<double>());
  else if (value.is_string())
    text(out, value.get_ref<const std::string&>());
  else
    appendJsonLiteral(out, value);
}

}  // namespace zentrik::detail
