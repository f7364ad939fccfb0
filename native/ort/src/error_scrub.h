// Removing folder names from runtime error messages, so that errors reported with a result name
// files but never the folders (user names, install layouts) they sit in.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace zk {

// `message` with the library path `library` reduced to its file name wherever it appears, and
// every other path-like token (starting with "/", "~/" or a drive letter) reduced to the part
// after its last separator. Only tokens that start at a boundary (start of text, blank, TAB,
// quote, "(", "=", ",", ";") count.
std::string scrub_error_paths(std::string_view message, const std::filesystem::path& library);

}  // namespace zk
