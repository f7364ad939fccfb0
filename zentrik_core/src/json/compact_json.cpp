#include "json/compact_json.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <string_view>

#include "json/json_text.h"
#include "json/json_walk.h"

namespace zentrik {
namespace {

void appendString(std::string& out, std::string_view text) {
  // Beyond ASCII the text passes through as UTF-8, but for C1 controls and ill-formed bytes.
  detail::appendJsonString(out, text, [](std::string& dest, const unsigned char* p, size_t n) {
    uint32_t cp;
    const size_t len = detail::decodeUtf8(p, n, cp, detail::Surrogates::Reject);
    if (cp == detail::kIllFormed)
      dest.append(detail::kReplacementUtf8);
    else if (cp < 0xA0)
      detail::appendU16Escape(dest, cp);  // C1 controls U+0080..U+009F
    else
      dest.append(reinterpret_cast<const char*>(p), len);
    return len;
  });
}

void appendReal(std::string& out, double x) {
  if (!std::isfinite(x)) {
    out.append("null");
    return;
  }
  char buf[32];
  const auto r = std::to_chars(buf, buf + sizeof buf, x);
  const std::string_view digits(buf, static_cast<size_t>(r.ptr - buf));
  out.append(digits);
  // The shortest form of an integral value has neither point nor exponent ("2", "-0").
  if (digits.find_first_of(".e") == std::string_view::npos) out.append(".0");
}

void appendLeaf(std::string& out, const Json& value) {
  detail::appendJsonLeaf(out, value, appendReal, appendString);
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
