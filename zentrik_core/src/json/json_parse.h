// The one decoder of JSON text that comes from outside the process: protocol lines, the pack's
// manifest, settings, records and history files, server replies. It accepts what nlohmann's
// parser accepts, with two bounds that keep hostile input harmless:
// - arrays and objects nest at most kMaxJsonDepth deep (the documents we write nest fewer than
//   ten levels); a deeper text is a decode failure, so no later recursive copy, comparison or
//   writer can overflow the stack on it;
// - decoding takes time linear in the text's size, also for objects with very many members.
// A key that occurs twice in one object keeps the place of its first occurrence and the value
// of its last, as Python's json module decodes it.
#pragma once

#include <optional>
#include <string_view>

#include "json/json.h"

namespace zentrik {

// The deepest nesting decodeJson accepts: the top-level container has depth 1.
inline constexpr int kMaxJsonDepth = 128;

// The value of `text`, which must be one JSON text (white space around it allowed). Throws
// FormatException with the parser's message when it is not, and when it nests deeper than
// kMaxJsonDepth.
Json decodeJson(std::string_view text);

// decodeJson's value, or none where it throws.
std::optional<Json> tryDecodeJson(std::string_view text);

// True when decodeJson refuses `text` for its nesting: it opens more than kMaxJsonDepth arrays
// and objects inside each other before it ends or shows itself malformed.
bool nestsTooDeep(std::string_view text);

}  // namespace zentrik
