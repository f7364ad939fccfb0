/*
 * Rewrites texts with PCRE2 patterns so that paths shrink to their last component and given home,
 * user and host names disappear. localScrubbers reads the environment and hands it to
 * scrubbersFor, which escapes each name into a pattern and wraps it in a Scrubber; scrubPayload
 * then walks a JSON value and applies them together with scrubPaths. The order matters: home
 * scrubbers run before the path patterns, word scrubbers last. The path patterns are compiled once
 * and shared by the whole process, while a Scrubber shares its own with its copies.
 */
#include "run/scrub.h"

// Must stand before the include: it makes the unsuffixed pcre2 names mean the 8-bit functions that
// these UTF-8 byte strings need.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <unistd.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "base/errors.h"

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
      // A pattern that fails to compile leaves a null entry, which replaceByGroup passes over.
      // PCRE2_MATCH_INVALID_UTF keeps texts with broken UTF-8 searchable; without it the match
      // would fail and the whole text would come back unscrubbed.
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
    // Zero means no match; PCRE2 has then copied the text unchanged. On success size leaves out
    // the terminating zero, so resize cuts exactly behind the result.
    if (rc >= 0) {
      out.resize(size);
      return out;
    }
    if (rc != PCRE2_ERROR_NOMEMORY) return text;
    out.assign(size, '\0');  // `size` is now the length the result needs
  }
  return text;
}

// Every match of `code` in `text` replaced by `replacement` taken literally.
std::string replaceLiterally(const pcre2_code* code, const std::string& text,
                             const std::string& replacement) {
  // Here the result can grow: "<redacted>" for a three-byte name adds 7 bytes, so 64 spare bytes
  // cover nine matches (63 and the terminating zero) and a tenth leads to the second attempt.
  std::string out(text.size() + 64, '\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    PCRE2_SIZE size = out.size();
    int rc = pcre2_substitute(
        code, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), 0,
        PCRE2_SUBSTITUTE_GLOBAL | PCRE2_SUBSTITUTE_OVERFLOW_LENGTH | PCRE2_SUBSTITUTE_LITERAL,
        nullptr, nullptr, reinterpret_cast<PCRE2_SPTR>(replacement.data()), replacement.size(),
        reinterpret_cast<PCRE2_UCHAR*>(out.data()), &size);
    if (rc >= 0) {
      out.resize(size);
      return out;
    }
    if (rc != PCRE2_ERROR_NOMEMORY) return text;
    out.assign(size, '\0');
  }
  return text;
}

// Code points of a UTF-8 text (bytes that are not continuation bytes).
size_t codePoints(std::string_view text) {
  size_t n = 0;
  // "é" is 0xC3 0xA9: masked, they give 0xC0 and 0x80, so only the first is counted.
  for (unsigned char c : text) n += (c & 0xC0) != 0x80;
  return n;
}

// A variable that is unset or set to the empty text counts as absent.
std::optional<std::string> environment(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::string(value);
}

std::optional<Scrubber> scrubberOf(std::string pattern, std::string replacement) {
  try {
    return Scrubber(std::move(pattern), std::move(replacement));
  } catch (const ArgumentError&) {
    return std::nullopt;  // a text that is not UTF-8 cannot occur in a UTF-8 match
  }
}

// Recursive copy of value into out. freeText is passed down and once true stays true for
// everything below, so the words also go from nested texts such as {"error": {"detail": ...}}.
void walk(const Json& value, bool freeText, const std::vector<const Scrubber*>& home,
          const std::vector<const Scrubber*>& words, Json& out) {
  if (value.is_string()) {
    std::string text = value.get<std::string>();
    // Home must go first. With home "/home/dev", the text "/home/dev" becomes "~" and stays so,
    // whereas scrubPaths alone would reduce it to "dev" and leave the user name;
    // "/home/dev/x/run.json" becomes "~/x/run.json" and then "run.json".
    for (const Scrubber* s : home) text = s->apply(text);
    text = scrubPaths(text);
    if (freeText)
      for (const Scrubber* s : words) text = s->apply(text);
    out = std::move(text);
  } else if (value.is_object()) {
    // Set before the loop so that an empty object stays an object instead of null.
    out = Json::object();
    for (auto it = value.begin(); it != value.end(); ++it) {
      Json& slot = out[it.key()];
      walk(it.value(), freeText || isFreeTextKey(it.key()), home, words, slot);
    }
  } else if (value.is_array()) {
    out = Json::array();
    for (const Json& item : value) {
      out.push_back(nullptr);
      walk(item, freeText, home, words, out.back());
    }
  } else {
    out = value;
  }
}

}  // namespace

std::string stripSpace(const std::string& text) {
  static const char* const kSpaces[] = {
      "\t", "\n", "\v", "\f", "\r", "\x1c", "\x1d", "\x1e", "\x1f", " ", "\xc2\x85",
      "\xc2\xa0", "\xe1\x9a\x80", "\xe2\x80\x80", "\xe2\x80\x81", "\xe2\x80\x82",
      "\xe2\x80\x83", "\xe2\x80\x84", "\xe2\x80\x85", "\xe2\x80\x86", "\xe2\x80\x87",
      "\xe2\x80\x88", "\xe2\x80\x89", "\xe2\x80\x8a", "\xe2\x80\xa8", "\xe2\x80\xa9",
      "\xe2\x80\xaf", "\xe2\x81\x9f", "\xe3\x80\x80"};
  // Length in bytes of the white space that starts at pos, or with atEnd that ends just before
  // pos; 0 when there is none.
  auto spaceAt = [&](size_t pos, bool atEnd) -> size_t {
    for (const char* space : kSpaces) {
      const std::string_view s(space);
      // The size test comes first because pos - s.size() would wrap around near the start and make
      // compare throw.
      if (atEnd ? (pos >= s.size() && text.compare(pos - s.size(), s.size(), s) == 0)
                : text.compare(pos, s.size(), s) == 0)
        return s.size();
    }
    return 0;
  };
  size_t begin = 0, end = text.size();
  while (begin < end) {
    const size_t n = spaceAt(begin, false);
    if (n == 0 || begin + n > end) break;
    begin += n;
  }
  while (end > begin) {
    const size_t n = spaceAt(end, true);
    if (n == 0 || end - n < begin) break;
    end -= n;
  }
  return text.substr(begin, end - begin);
}

struct Scrubber::Compiled {
  Code code;
};

Scrubber::Scrubber(std::string pattern, std::string replacement)
    : pattern_(std::move(pattern)), replacement_(std::move(replacement)) {
  int error = 0;
  PCRE2_SIZE offset = 0;
  pcre2_code* code =
      pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern_.data()), pattern_.size(),
                    PCRE2_UTF | PCRE2_MATCH_INVALID_UTF | PCRE2_CASELESS, &error, &offset, nullptr);
  if (code == nullptr) {
    PCRE2_UCHAR message[256];
    pcre2_get_error_message(error, message, sizeof message);
    throw ArgumentError("pattern", reinterpret_cast<const char*>(message), quoteValue(pattern_));
  }
  // Copies of a Scrubber share this block, const from here on, so copying does not compile again.
  auto compiled = std::make_shared<Compiled>();
  compiled->code.reset(code);
  compiled_ = std::move(compiled);
}

std::string Scrubber::apply(const std::string& text) const {
  return replaceLiterally(compiled_->code.get(), text, replacement_);
}

std::string escapePattern(std::string_view text) {
  std::string out;
  out.reserve(text.size() * 2);
  for (unsigned char c : text) {
    // Letters and digits must stay bare, as a backslash gives many of them a meaning (\d, \b);
    // before ASCII punctuation it only makes the character literal. "a.b" becomes "a\.b".
    if (c >= 0x80 || (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')) {
      out.push_back(static_cast<char>(c));
    } else if (c < 0x20 || c == 0x7F) {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x{%02x}", c);
      out += hex;
    } else {
      out.push_back('\\');
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

std::vector<Scrubber> scrubbersFor(const std::optional<std::string>& home,
                                   const std::vector<std::string>& words) {
  std::vector<Scrubber> out;
  if (home && *home != "~" && *home != "/" && codePoints(*home) > 3)
    if (auto s = scrubberOf(escapePattern(*home), "~")) out.push_back(std::move(*s));
  std::vector<std::string> candidates;
  auto add = [&](const std::string& word) {
    for (const std::string& c : candidates)
      if (c == word) return;
    candidates.push_back(word);
  };
  for (const std::string& word : words) {
    const std::string trimmed = stripSpace(word);
    add(trimmed);
    // "box.local" yields "box.local" and "box"; without a dot, find gives npos, substr returns the
    // whole text and add drops the duplicate.
    add(trimmed.substr(0, trimmed.find('.')));
  }
  // Also drops the empty text of an unknown user or host, whose pattern would match at places
  // between characters.
  std::erase_if(candidates, [](const std::string& c) { return codePoints(c) < 3; });
  // With "box" applied first, "box.local" would turn into "<redacted>.local" and the longer
  // pattern would no longer match.
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const std::string& a, const std::string& b) {
                     return codePoints(a) > codePoints(b);
                   });
  // The lookarounds keep "box" from matching in "boxes", "my_box" or "box-2".
  for (const std::string& word : candidates)
    if (auto s = scrubberOf("(?<![\\w-])" + escapePattern(word) + "(?![\\w-])", "<redacted>"))
      out.push_back(std::move(*s));
  return out;
}

std::vector<Scrubber> localScrubbers() {
  std::optional<std::string> home = environment("HOME");
  if (!home) home = environment("USERPROFILE");
  std::optional<std::string> user = environment("USER");
  if (!user) user = environment("USERNAME");
  if (!user) user = environment("LOGNAME");
  char host[HOST_NAME_MAX + 1] = {};
  std::string hostName;
  // One byte less than the zeroed array, so a cut-off name still ends in a zero.
  if (gethostname(host, sizeof host - 1) == 0) hostName = host;
  return scrubbersFor(home, {user.value_or(""), hostName});
}

bool isFreeTextKey(std::string_view key) {
  return key == "error" || key == "reason" || key == "why" || key == "not_comparable_because" ||
         key.ends_with("_error");
}

Json scrubPayload(const Json& value, const std::vector<Scrubber>& scrubbers) {
  std::vector<const Scrubber*> home, words;
  // Pointers into the caller's vector, which outlives the walk; both lists keep its order, so
  // longer words still go first.
  for (const Scrubber& s : scrubbers) (s.replacement() == "~" ? home : words).push_back(&s);
  Json out;
  walk(value, false, home, words, out);
  return out;
}

std::string scrubPaths(const std::string& text) {
  std::string out = text;
  for (const Code& code : compiled()) out = replaceByGroup(code.get(), out);
  return out;
}

}  // namespace zentrik
