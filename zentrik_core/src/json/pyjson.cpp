#include "json/pyjson.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "json/json_text.h"
#include "json/json_walk.h"

namespace zentrik {
namespace {

using detail::appendInteger;
using detail::appendU16Escape;
using detail::kIllFormed;

// Texts are read as UTF-8 in which a three-byte encoding of a surrogate stands for it.
size_t decodeUtf8(const unsigned char* p, size_t n, uint32_t& cp) {
  return detail::decodeUtf8(p, n, cp, detail::Surrogates::Accept);
}

void writeString(std::string& out, std::string_view text) {
  // Everything beyond ASCII is escaped, as UTF-16 code units.
  detail::appendJsonString(out, text, [](std::string& dest, const unsigned char* p, size_t n) {
    uint32_t cp;
    const size_t len = decodeUtf8(p, n, cp);
    if (cp == kIllFormed) {
      appendU16Escape(dest, detail::kReplacement);
    } else if (cp >= 0x10000) {
      appendU16Escape(dest, 0xD800 + ((cp - 0x10000) >> 10));
      appendU16Escape(dest, 0xDC00 + (cp & 0x3FF));
    } else {
      appendU16Escape(dest, cp);
    }
    return len;
  });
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
    i += decodeUtf8(p + i, n - i, cp);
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
    size_t len = decodeUtf8(p + i, n - i, cp);
    if (cp == kIllFormed)
      out.append(detail::kReplacementUtf8);
    else
      out.append(text.substr(i, len));
    i += len;
  }
  return out;
}

// Key order of sort_keys: by code point. Byte order of UTF-8 is code point order (also for
// encoded surrogates); keys with ill-formed bytes compare as the text they are written as.
bool keyLess(const std::string& a, const std::string& b) {
  // Keys are nearly always ASCII: one pass over the bytes of both settles that.
  unsigned char high = 0;
  for (const char c : a) high |= static_cast<unsigned char>(c);
  for (const char c : b) high |= static_cast<unsigned char>(c);
  if (high < 0x80 || (wellFormed(a) && wellFormed(b))) return a < b;
  return wellFormedCopy(a) < wellFormedCopy(b);
}

void writeLeaf(std::string& out, const Json& value) {
  detail::appendJsonLeaf(out, value, appendPyFloatRepr, writeString);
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
  // The shortest digits that read back to x, as d[.ddd]e±XX: the digits, then the exponent.
  char buf[32];
  const char* end =
      std::to_chars(buf, buf + sizeof buf, std::fabs(x), std::chars_format::scientific).ptr;
  char digits[20];
  digits[0] = buf[0];
  size_t n = 1;
  const char* c = buf + 1;
  if (*c == '.')
    for (++c; *c != 'e'; ++c) digits[n++] = *c;
  const bool negative = c[1] == '-';
  int e = 0;
  for (c += 2; c < end; ++c) e = e * 10 + (*c - '0');
  if (negative) e = -e;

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
    appendInteger(out, a);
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
  // The output grows to about the size of this thread's last one; reserving that at once spares
  // the copies of growing step by step (the hint is only a capacity, never a limit).
  thread_local size_t lastSize = 0;
  std::string out;
  out.reserve(lastSize);
  detail::walkJson(out, value, layout, writeLeaf, writeString, keyLess);
  lastSize = out.size() + out.size() / 16;
  return out;
}

std::string canonicalJson(const Json& map) {
  return pyJsonDumps(
      map,
      PyJsonOptions{
          .indent = std::nullopt, .itemSeparator = ",", .keySeparator = ":", .sortKeys = true});
}

}  // namespace zentrik
