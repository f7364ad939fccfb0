// Standard Base64 (RFC 4648 alphabet with "+" and "/"), always padded to a multiple of four.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace zentrik {

std::string base64Encode(std::string_view bytes);

// The bytes of a padded standard Base64 text; none for anything else (another alphabet, white
// space, missing or misplaced padding, a length that is not a multiple of four, or bits after
// the last byte that are not zero).
std::optional<std::string> base64Decode(std::string_view text);

}  // namespace zentrik
