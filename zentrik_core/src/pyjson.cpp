#include "pyjson.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "errors.h"
#include "json_walk.h"

namespace zentrik {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// What json.dumps writes for each ASCII byte: 0 for the byte itself, else the letter of its
// two-character escape, or 'u' for a \u00XX escape.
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
constexpr AsciiEscapes kEscapes;

void appendU16Escape(std::string& out, uint32_t unit) {
  char e[6] = {'\\',
               'u',
               kHex[(unit >> 12) & 0xF],
               kHex[(unit >> 8) & 0xF],
               kHex[(unit >> 4) & 0xF],
               kHex[unit & 0xF]};
  out.append(e, 6);
}

// What an ill-formed sequence decodes to; it is written as U+FFFD.
constexpr uint32_t kIllFormed = 0xFFFFFFFF;
constexpr uint32_t kReplacement = 0xFFFD;

// Decodes the sequence at p[0..n) whose lead byte is not ASCII. Three-byte encodings of
// surrogates are accepted as those code points. An ill-formed sequence gives kIllFormed and the
// length of its maximal ill-formed prefix (at least 1), as Python's "replace" decoding splits it.
size_t decodeMultiByte(const unsigned char* p, size_t n, uint32_t& cp) {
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
    // A surrogate counts only when its encoding is complete; a partial one is split as strict
    // UTF-8 splits it.
    const bool surrogate = b0 == 0xED && cont(1, 0xA0, 0xBF) && cont(2, 0x80, 0xBF);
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

void writeString(std::string& out, std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const size_t n = text.size();
  out.push_back('"');
  size_t i = 0;
  while (i < n) {
    // Copy the longest run of bytes that stand for themselves in one go.
    size_t run = i;
    while (run < n && p[run] < 0x80 && kEscapes.code[p[run]] == 0) ++run;
    if (run > i) {
      out.append(text.data() + i, run - i);
      i = run;
      if (i == n) break;
    }
    const unsigned b = p[i];
    if (b < 0x80) {
      const char code = kEscapes.code[b];
      if (code == 'u') {
        appendU16Escape(out, b);
      } else {
        out.push_back('\\');
        out.push_back(code);
      }
      ++i;
      continue;
    }
    uint32_t cp;
    i += decodeMultiByte(p + i, n - i, cp);
    if (cp == kIllFormed) {
      appendU16Escape(out, kReplacement);
    } else if (cp >= 0x10000) {
      appendU16Escape(out, 0xD800 + ((cp - 0x10000) >> 10));
      appendU16Escape(out, 0xDC00 + (cp & 0x3FF));
    } else {
      appendU16Escape(out, cp);
    }
  }
  out.push_back('"');
}

// True when every sequence of `text` decodes without replacement.
bool wellFormed(std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const size_t n = text.size();
  for (size_t i = 0; i < n;) {
    if (p[i] < 0x80) {
      ++i;
      continue;
    }
    uint32_t cp;
    i += decodeMultiByte(p + i, n - i, cp);
    if (cp == kIllFormed) return false;
  }
  return true;
}

// `text` with each ill-formed sequence replaced by the UTF-8 of U+FFFD.
std::string wellFormedCopy(std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const size_t n = text.size();
  std::string out;
  out.reserve(n + 8);
  for (size_t i = 0; i < n;) {
    if (p[i] < 0x80) {
      out.push_back(text[i++]);
      continue;
    }
    uint32_t cp;
    size_t len = decodeMultiByte(p + i, n - i, cp);
    if (cp == kIllFormed)
      out.append("\xEF\xBF\xBD");
    else
      out.append(text.substr(i, len));
    i += len;
  }
  return out;
}

// Key order of sort_keys: by code point. Byte order of UTF-8 is code point order (also for
// encoded surrogates); keys with ill-formed bytes compare as the text they are written as.
bool keyLess(const std::string& a, const std::string& b) {
  if (wellFormed(a) && wellFormed(b)) return a < b;
  return wellFormedCopy(a) < wellFormedCopy(b);
}

template <class Int>
void appendInt(std::string& out, Int v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

void writeLeaf(std::string& out, const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
      out.append("null");
      return;
    case Json::value_t::boolean:
      out.append(value.get<bool>() ? "true" : "false");
      return;
    case Json::value_t::number_integer:
      appendInt(out, value.get<int64_t>());
      return;
    case Json::value_t::number_unsigned:
      appendInt(out, value.get<uint64_t>());
      return;
    case Json::value_t::number_float:
      appendPyFloatRepr(out, value.get<double>());
      return;
    case Json::value_t::string:
      writeString(out, value.get_ref<const std::string&>());
      return;
    case Json::value_t::array:
    case Json::value_t::object:
    case Json::value_t::binary:
    case Json::value_t::discarded:
      break;
  }
  throw ArgumentError(std::string("not JSON-serializable: ") + value.type_name());
}

}  // namespace

void appendPyFloatRepr(std::string& out, double x) {
  if (std::isnan(x)) {
    out.append("NaN");
    return;
  }
  if (std::isinf(x)) {
    out.append(x > 0 ? "Infinity" : "-Infinity");
    return;
  }
  if (std::signbit(x)) out.push_back('-');
  if (x == 0.0) {
    out.append("0.0");
    return;
  }
  // The shortest digits that read back to x, as d.ddde±XX.
  char buf[32];
  auto r = std::to_chars(buf, buf + sizeof buf, std::fabs(x), std::chars_format::scientific);
  const char* end = r.ptr;
  const char* ePos =
      static_cast<const char*>(std::memchr(buf, 'e', static_cast<size_t>(end - buf)));
  char digits[20];
  size_t n = 0;
  for (const char* c = buf; c < ePos; ++c)
    if (*c != '.') digits[n++] = *c;
  int e = 0;
  std::from_chars(ePos + (ePos[1] == '+' ? 2 : 1), end, e);

  if (e < -4 || e >= 16) {
    out.push_back(digits[0]);
    if (n > 1) {
      out.push_back('.');
      out.append(digits + 1, n - 1);
    }
    out.push_back('e');
    out.push_back(e < 0 ? '-' : '+');
    const int a = e < 0 ? -e : e;
    if (a < 10) out.push_back('0');
    appendInt(out, a);
  } else if (e < 0) {
    out.append("0.");
    out.append(static_cast<size_t>(-e - 1), '0');
    out.append(digits, n);
  } else if (static_cast<size_t>(e) + 1 < n) {
    out.append(digits, static_cast<size_t>(e) + 1);
    out.push_back('.');
    out.append(digits + e + 1, n - static_cast<size_t>(e) - 1);
  } else {
    out.append(digits, n);
    out.append(static_cast<size_t>(e) + 1 - n, '0');
    out.append(".0");
  }
}

std::string pyFloatRepr(double x) {
  std::string out;
  appendPyFloatRepr(out, x);
  return out;
}

std::string pyJsonDumps(const Json& value, const PyJsonOptions& options) {
  detail::WalkLayout layout;
  layout.indent = options.indent;
  layout.itemSeparator = options.itemSeparator ? std::string_view(*options.itemSeparator)
                         : options.indent      ? std::string_view(",")
                                               : std::string_view(", ");
  layout.keySeparator = options.keySeparator;
  layout.sortKeys = options.sortKeys;
  std::string out;
  detail::walkJson(out, value, layout, writeLeaf, writeString, keyLess);
  return out;
}

std::string canonicalJson(const Json& map) {
  return pyJsonDumps(
      map,
      PyJsonOptions{
          .indent = std::nullopt, .itemSeparator = ",", .keySeparator = ":", .sortKeys = true});
}

}  // namespace zentrik
