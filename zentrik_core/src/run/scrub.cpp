#include "run/scrub.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <array>
#include <memory>

namespace zentrik {
namespace {

// White space in the common regular-expression sense, Unicode spaces included.
#define ZK_SPACE \
  R"(\t\n\x{0B}\f\r \x{A0}\x{1680}\x{2000}-\x{200A}\x{2028}\x{2029}\x{202F}\x{205F}\x{3000}\x{FEFF})"
// A middle component: no separators, line feed, quotes or <>|:;,()*?. The last component
// additionally has no white space.
#define ZK_MID R"([^/\\\n"'<>|:;,()*?]+)"
#define ZK_LAST "[^/\\\\" ZK_SPACE R"("'<>|:;,()*?]+)"

// Applied in this order; each match is replaced by group 1, the path's last component.
constexpr std::array<const char*, 4> kPatterns = {
    // "~" and "/"-separated components: the form a home-folder replacement leaves.
    "~(?:/" ZK_MID ")*/(" ZK_LAST ")",
    // An absolute path of at least two components, not inside a word, a URL or a longer path.
    R"((?<![A-Za-z0-9_.:~/\\-])(?:/)" ZK_MID ")+/(" ZK_LAST ")",
    // A drive-letter path with "\" or "/" separators.
    R"((?<![A-Za-z0-9_])[A-Za-z]:[\\/](?:)" ZK_MID R"([\\/])*()" ZK_LAST ")",
    // A network path "\\server\share\...".
    R"(\\\\(?:)" ZK_MID R"(\\)+()" ZK_LAST ")",
};

struct CodeDeleter {
  void operator()(pcre2_code* code) const { pcre2_code_free(code); }
};
using Code = std::unique_ptr<pcre2_code, CodeDeleter>;

// Compiled once per process; the compiled patterns are only read afterwards.
const std::array<Code, 4>& compiled() {
  static const std::array<Code, 4> codes = [] {
    std::array<Code, 4> out;
    for (size_t i = 0; i < kPatterns.size(); ++i) {
      int error = 0;
      PCRE2_SIZE offset = 0;
      out[i].reset(pcre2_compile(reinterpret_cast<PCRE2_SPTR>(kPatterns[i]), PCRE2_ZERO_TERMINATED,
                                 PCRE2_UTF | PCRE2_MATCH_INVALID_UTF, &error, &offset, nullptr));
    }
    return out;
  }();
  return codes;
}

// Every match of `code` in `text` replaced by its group 1; the text unchanged when the
// substitution cannot be made.
std::string replaceByGroup(const pcre2_code* code, const std::string& text) {
  if (code == nullptr) return text;
  static const PCRE2_SPTR replacement = reinterpret_cast<PCRE2_SPTR>("$1");
  std::string out(text.size() + 64, '\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    PCRE2_SIZE size = out.size();
    int rc = pcre2_substitute(code, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), 0,
                              PCRE2_SUBSTITUTE_GLOBAL | PCRE2_SUBSTITUTE_OVERFLOW_LENGTH, nullptr,
                              nullptr, replacement, PCRE2_ZERO_TERMINATED,
                              reinterpret_cast<PCRE2_UCHAR*>(out.data()), &size);
    if (rc >= 0) {
      out.resize(size);
      return out;
    }
    if (rc != PCRE2_ERROR_NOMEMORY) return text;
    out.assign(size, '\0');  // `size` is now the length the result needs
  }
  return text;
}

}  // namespace

std::string scrubPaths(const std::string& text) {
  std::string out = text;
  for (const Code& code : compiled()) out = replaceByGroup(code.get(), out);
  return out;
}

}  // namespace zentrik
