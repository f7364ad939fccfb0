// Privacy scrubbing of texts that leave the machine or that the user may share.
#pragma once

#include <string>

namespace zentrik {

// The text with every file path reduced to its last component (the file or folder name):
// home-relative "~/..." paths, absolute "/" paths that do not follow a word character, ".", ":",
// "~", "/", "\" or "-" (so the path of a web address stays), drive-letter paths and network
// paths. Relative paths and everything else are left as they are. Never fails.
std::string scrubPaths(const std::string& text);

}  // namespace zentrik
