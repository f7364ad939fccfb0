/*
 * Formats JSON values and doubles as Python prints them. pyStr and pyRepr share reprWalk, which
 * lets walkJson write the brackets and separators while appendReprLeaf and appendReprText write
 * leaves and keys. The number functions work on plain doubles: they return the non-finite
 * spellings first, then let to_chars do the rounding, so what follows only rearranges digits. No
 * state is kept between calls.
 */
#include "json/pyformat.h"

#include <charconv>
#include <cmath>
#include <cstdint>

#include "base/errors.h"
#include "json/json_text.h"
#include "json/json_walk.h"
#include "json/pyjson.h"

namespace zentrik {
namespace {

using detail::kHexDigits;

// Only the chosen quote character is escaped: it's gives "it's" in double quotes, while a text
// holding both kinds gets single quotes with each inner single quote escaped.
void appendReprText(std::string& out, std::string_view text) {
  // Python picks double quotes only for a text with a single quote and no double quote.
  const bool useDouble =
      text.find('\'') != std::string_view::npos && text.find('"') == std::string_view::npos;
  const char quote = useDouble ? '"' : '\'';
  out.push_back(quote);
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (c == '\\' || c == static_cast<unsigned char>(quote)) {
      out.push_back('\\');
      out.push_back(ch);
    } else if (c == '\n') {
      out.append("\\n");
    } else if (c == '\r') {
      out.append("\\r");
    } else if (c == '\t') {
      out.append("\\t");
    } else if (c < 0x20 || c == 0x7F) {
      out.append("\\x");
      // The two nibbles give lowercase hex digits, so byte 0x1F becomes \x1f.
      out.push_back(kHexDigits[c >> 4]);
      out.push_back(kHexDigits[c & 0xF]);
    } else {
      out.push_back(ch);  // UTF-8 bytes of non-ASCII characters pass unchanged
    }
  }
  out.push_back(quote);
}

// Python's spelling of a non-finite real, or nullptr for a finite one.
const char* nonFinite(double x) {
  if (std::isnan(x)) return "nan";
  if (std::isinf(x)) return x > 0 ? "inf" : "-inf";
  return nullptr;
}

void appendReprLeaf(std::string& out, const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
      out.append("None");
      return;
    case Json::value_t::boolean:
      out.append(value.get<bool>() ? "True" : "False");
      return;
    case Json::value_t::number_integer:
      detail::appendInteger(out, value.get<int64_t>());
      return;
    case Json::value_t::number_unsigned:
      detail::appendInteger(out, value.get<uint64_t>());
      return;
    case Json::value_t::number_float: {
      const double x = value.get<double>();
      // Non-finite values must be caught first, because appendPyFloatRepr spells them the JSON
      // way, as NaN and Infinity.
      if (const char* s = nonFinite(x))
        out.append(s);
      else
        appendPyFloatRepr(out, x);
      return;
    }
    case Json::value_t::string:
      appendReprText(out, value.get_ref<const std::string&>());
      return;
    case Json::value_t::array:
    case Json::value_t::object:
    case Json::value_t::binary:
    case Json::value_t::discarded:
      break;
  }
  // walkJson opens arrays and objects itself, so from reprWalk only kinds without a Python
  // spelling get here; a binary value prints as <binary>.
  out.append("<").append(value.type_name()).append(">");
}

std::string reprWalk(const Json& value) {
  detail::WalkLayout layout;
  layout.itemSeparator = ", ";
  layout.keySeparator = ": ";
  std::string out;
  // The layout leaves sortKeys false, so this comparison is never called and members keep their
  // insertion order.
  detail::walkJson(out, value, layout, appendReprLeaf, appendReprText,
                   [](const std::string&, const std::string&) { return false; });
  return out;
}

}  // namespace

std::string pyStr(const Json& value) {
  // Only a text at the top level stays bare; one inside a list or map is quoted by the walk.
  if (value.is_string()) return value.get<std::string>();
  return reprWalk(value);
}

std::string pyRepr(const Json& value) {
  return reprWalk(value);
}

std::string pyFixed(double value, int decimals, bool group) {
  if (decimals < 0)
    throw ArgumentError("decimals", "must not be negative", std::to_string(decimals));
  if (const char* s = nonFinite(value)) return s;
  // to_chars with a precision rounds the exact binary value, ties to even.
  std::string digits(320 + static_cast<size_t>(decimals), '\0');
  // The largest double has 309 integer digits, so the buffer also has room for the point and the
  // decimals. Converting the absolute value keeps the sign out of the digit count used for
  // grouping.
  auto r = std::to_chars(digits.data(), digits.data() + digits.size(), std::fabs(value),
                         std::chars_format::fixed, decimals);
  digits.resize(static_cast<size_t>(r.ptr - digits.data()));

  std::string out;
  if (std::signbit(value)) out.push_back('-');
  // With 1234567.891 and two decimals, digits is "1234567.89", ten characters, so intLen is 10 - 2
  // - 1 = 7. Without decimals there is no point to subtract.
  const size_t intLen =
      decimals > 0 ? digits.size() - static_cast<size_t>(decimals) - 1 : digits.size();
  if (group) {
    for (size_t i = 0; i < intLen; ++i) {
      // A comma goes where a multiple of three integer digits remains: for intLen 7 that is before
      // i = 1 and i = 4, giving 1,234,567.
      if (i > 0 && (intLen - i) % 3 == 0) out.push_back(',');
      out.push_back(digits[i]);
    }
    out.append(digits, intLen);
  } else {
    out.append(digits);
  }
  return out;
}

std::string pyPercent(double value, int decimals) {
  // The product is rounded to a double before pyFixed sees it, so ties are judged on that product.
  return pyFixed(value * 100.0, decimals) + "%";
}

std::string pyG(double value) {
  if (const char* s = nonFinite(value)) return s;
  // to_chars with the general format and a precision is C's %g, which Python's "g" matches.
  char buf[32];
  // 1234567 gives 1.23457e+06; six significant digits with sign and exponent fit easily in the
  // buffer.
  auto r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::general, 6);
  return std::string(buf, r.ptr);
}

std::string htmlEscape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // One pass over the input means the ampersands of inserted entities are not escaped again.
  for (char c : text) {
    switch (c) {
      case '&':
        out.append("&amp;");
        break;
      case '<':
        out.append("&lt;");
        break;
      case '>':
        out.append("&gt;");
        break;
      case '"':
        out.append("&quot;");
        break;
      case '\'':
        out.append("&#x27;");
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

}  // namespace zentrik
