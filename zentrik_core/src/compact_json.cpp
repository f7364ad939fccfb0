/*
 * Encodes a JSON value as compact text by handing walkJson the separators and two writers,
 * appendLeaf for scalars and appendString for texts. The helpers append to the caller's string, so
 * no partial texts are joined afterwards. Ill-formed UTF-8 is replaced instead of refused, and a
 * value that is no JSON scalar makes appendLeaf throw.
 */
#include "compact_json.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <string_view>

#include "errors.h"
#include "json_walk.h"

namespace zentrik {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// Uses JSON's short escape where there is one, else four hex digits. The two fixed zeros suffice
// because callers pass nothing above U+009F: 0x1B becomes 001b after the backslash and u.
void appendControlEscape(std::string& out, unsigned c) {
  switch (c) {
    case '\b':
      out.append("\\b");
      return;
    case '\t':
      out.append("\\t");
      return;
    case '\n':
      out.append("\\n");
      return;
    case '\f':
      out.append("\\f");
      return;
    case '\r':
      out.append("\\r");
      return;
    default: {
      const char e[6] = {'\\', 'u', '0', '0', kHex[(c >> 4) & 0xF], kHex[c & 0xF]};
      out.append(e, 6);
    }
  }
}

// The length of the well-formed UTF-8 sequence at p[0..n) whose lead byte is not ASCII, or 0
// with `bad` set to the length of its maximal ill-formed subpart (at least 1).
size_t sequenceLength(const unsigned char* p, size_t n, size_t& bad) {
  // The bound is tested first, so a sequence cut off by the end of the text counts as ill-formed
  // and is not read past.
  auto cont = [&](size_t i, unsigned lo, unsigned hi) { return i < n && p[i] >= lo && p[i] <= hi; };
  const unsigned b0 = p[0];
  bad = 1;
  // 80..BF only continue a sequence, and C0 and C1 could only begin overlong forms.
  if (b0 < 0xC2) return 0;
  if (b0 < 0xE0) return cont(1, 0x80, 0xBF) ? 2 : 0;
  if (b0 < 0xF0) {
    // E0 needs A0..BF after it (no overlong forms), ED needs 80..9F (no surrogates).
    if (!cont(1, b0 == 0xE0 ? 0xA0 : 0x80, b0 == 0xED ? 0x9F : 0xBF)) return 0;
    // The first two bytes now form a valid beginning: for E2 82 41, bad stays 2, so one
    // replacement covers E2 82 and 41 is read afresh.
    bad = 2;
    return cont(2, 0x80, 0xBF) ? 3 : 0;
  }
  if (b0 < 0xF5) {
    // F0 needs 90..BF after it (no overlong forms), F4 needs 80..8F (nothing above U+10FFFF).
    if (!cont(1, b0 == 0xF0 ? 0x90 : 0x80, b0 == 0xF4 ? 0x8F : 0xBF)) return 0;
    bad = 2;
    if (!cont(2, 0x80, 0xBF)) return 0;
    bad = 3;
    return cont(3, 0x80, 0xBF) ? 4 : 0;
  }
  return 0;
}

void appendString(std::string& out, std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const size_t n = text.size();
  out.push_back('"');
  size_t i = 0;
  while (i < n) {
    // Copy the longest run of printable ASCII in one go.
    size_t run = i;
    while (run < n && p[run] >= 0x20 && p[run] < 0x7F && p[run] != '"' && p[run] != '\\') ++run;
    out.append(text.data() + i, run - i);
    i = run;
    if (i == n) break;
    const unsigned b = p[i];
    if (b == '"' || b == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(b));
      ++i;
    } else if (b < 0x80) {
      appendControlEscape(out, b);
      ++i;
    } else {
      size_t bad;
      const size_t len = sequenceLength(p + i, n - i, bad);
      if (len == 0) {
        out.append("\xEF\xBF\xBD");
        // bad is at least 1, so the loop moves on even through garbage.
        i += bad;
      } else if (len == 2 && b == 0xC2 && p[i + 1] < 0xA0) {
        // After the lead byte C2 the second byte equals the code point: C2 85 is U+0085.
        appendControlEscape(out, p[i + 1]);  // C1 controls U+0080..U+009F
        i += 2;
      } else {
        out.append(text.data() + i, len);
        i += len;
      }
    }
  }
  out.push_back('"');
}

void appendReal(std::string& out, double x) {
  if (!std::isfinite(x)) {
    out.append("null");
    return;
  }
  // The shortest form of a double takes at most 24 characters, as in -2.2250738585072014e-308, so
  // to_chars has room.
  char buf[32];
  const auto r = std::to_chars(buf, buf + sizeof buf, x);
  const std::string_view digits(buf, static_cast<size_t>(r.ptr - buf));
  out.append(digits);
  // The shortest form of an integral value has neither point nor exponent ("2", "-0").
  if (digits.find_first_of(".e") == std::string_view::npos) out.append(".0");
}

template <class T>
void appendInteger(std::string& out, T v) {
  // A 64-bit integer takes at most 20 characters, sign included.
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

void appendLeaf(std::string& out, const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
      out.append("null");
      return;
    case Json::value_t::boolean:
      out.append(value.get<bool>() ? "true" : "false");
      return;
    case Json::value_t::number_integer:
      appendInteger(out, value.get<int64_t>());
      return;
    case Json::value_t::number_unsigned:
      // Read as unsigned, so values above INT64_MAX keep their digits.
      appendInteger(out, value.get<uint64_t>());
      return;
    case Json::value_t::number_float:
      appendReal(out, value.get<double>());
      return;
    case Json::value_t::string:
      appendString(out, value.get_ref<const std::string&>());
      return;
    default:
      throw ArgumentError(std::string("not JSON-serializable: ") + value.type_name());
  }
}

}  // namespace

void appendCompactJson(std::string& out, const Json& value) {
  const detail::WalkLayout layout{std::nullopt, ",", ":", false};
  detail::walkJson(out, value, layout, appendLeaf, appendString,
                   [](const std::string&, const std::string&) { return false; });
}

std::string compactJson(const Json& value) {
  std::string out;
  appendCompactJson(out, value);
  return out;
}

}  // namespace zentrik
