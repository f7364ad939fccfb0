// Privacy scrubbing of texts that leave the machine or that the user may share: file paths
// reduced to their last component, the home folder replaced by "~", and the user and host names
// redacted inside free-text values.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/json.h"

namespace zentrik {

// The text with every file path reduced to its last component (the file or folder name):
// home-relative "~/..." paths, absolute "/" paths that do not follow a word character, ".", ":",
// "~", "/", "\" or "-" (so the path of a web address stays), drive-letter paths and network
// paths. Relative paths and everything else are left as they are. Never fails.
std::string scrubPaths(const std::string& text);

// One compiled pattern (caseless, UTF-8, "\w" ASCII only) and the text that replaces each of its
// matches literally.
class Scrubber {
 public:
  // ArgumentError when the pattern does not compile.
  Scrubber(std::string pattern, std::string replacement);

  const std::string& pattern() const { return pattern_; }
  const std::string& replacement() const { return replacement_; }
  // The text with every non-overlapping match replaced; the text unchanged when the replacement
  // cannot be made.
  std::string apply(const std::string& text) const;

 private:
  struct Compiled;
  std::string pattern_;
  std::string replacement_;
  std::shared_ptr<const Compiled> compiled_;
};

// The text as a pattern that matches exactly it: every ASCII character other than a letter or a
// digit escaped one by one (controls as \x{..}), everything beyond ASCII as it is.
std::string escapePattern(std::string_view text);

// The scrubbers of a home folder and a list of words: first the home scrubber ("~") when the
// home is not null, not "~" or "/" and longer than 3 characters; then one whole-word scrubber
// ("<redacted>") per candidate word of at least 3 characters, longest first. The candidates of a
// word are its trimmed text and that text's part before its first ".". A home or word that is
// not UTF-8 gives no scrubber.
std::vector<Scrubber> scrubbersFor(const std::optional<std::string>& home,
                                   const std::vector<std::string>& words);

// scrubbersFor of this process's home (HOME, else USERPROFILE), its user (USER, else USERNAME,
// else LOGNAME, else "") and the host name ("" when it cannot be read). A variable set to the
// empty text counts as unset.
std::vector<Scrubber> localScrubbers();

// The text without leading and trailing white space as Python's str.strip() removes it: every
// character str.isspace() knows (ASCII blanks and controls \t to \r and \x1c to \x1f, U+0085,
// U+00A0, U+1680, U+2000 to U+200A, U+2028, U+2029, U+202F, U+205F, U+3000).
std::string stripSpace(const std::string& text);

// True for "error", "reason", "why", "not_comparable_because" and every key ending in "_error".
bool isFreeTextKey(std::string_view key);

// A scrubbed copy of `value`: every text gets the home scrubbers, then scrubPaths, then, at any
// depth below a free-text key, the word scrubbers. Keys are never scrubbed; other values are
// copied as they are. The input is not changed.
Json scrubPayload(const Json& value, const std::vector<Scrubber>& scrubbers);

}  // namespace zentrik
