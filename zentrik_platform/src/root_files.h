// Reading the small text files of /etc, /proc and /sys below a root folder: "/" on a live
// system, a fake tree in tests.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace zentrik {

// `absolute` (which begins with "/") below `root`.
std::string underRoot(const std::string& root, std::string_view absolute);

// The whole content of a regular file, or none when it cannot be opened or read. Reads at most
// `limit` bytes, since the files read this way are small and a fake or odd one may not be. A
// pipe, device or socket is none at once: it is never waited on.
std::optional<std::string> readTextFile(const std::string& path, size_t limit = 1 << 20);

// The content of a file without surrounding white space, or none when it cannot be read.
std::optional<std::string> readTrimmed(const std::string& path);

// `text` without leading and trailing blanks, tabs and line breaks.
std::string trimBlanks(std::string_view text);

}  // namespace zentrik
