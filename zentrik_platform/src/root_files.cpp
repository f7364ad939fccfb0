/*
 * Reads small text files with a size cap and gives none on failure instead of throwing. Callers
 * build the path with underRoot, then take the raw text or the trimmed form.
 */
#include "root_files.h"

#include <algorithm>
#include <cerrno>

#include <unistd.h>

#include "base/atomic_write.h"

namespace zentrik {

std::string underRoot(const std::string& root, std::string_view absolute) {
  // Without this, root "/" and "/etc/os-release" would join as "//etc/os-release"; stripped to an
  // empty base, they give the plain path.
  std::string base = root;
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base + std::string(absolute);
}

std::optional<std::string> readTextFile(const std::string& path, size_t limit) {
  int fd = -1;
  try {
    fd = openRegularFile(path);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  std::string text;
  char buffer[4096];
  while (text.size() < limit) {
    // The smaller size keeps the total within the limit: with 5000, a full first read of 4096
    // leaves at most 904.
    const ssize_t n = ::read(fd, buffer, std::min(sizeof buffer, limit - text.size()));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    text.append(buffer, static_cast<size_t>(n));
  }
  ::close(fd);
  return text;
}

std::optional<std::string> readTrimmed(const std::string& path) {
  auto text = readTextFile(path);
  if (!text) return std::nullopt;
  return trimBlanks(*text);
}

std::string trimBlanks(std::string_view text) {
  constexpr std::string_view kBlanks = " \t\r\n\v\f";
  size_t first = text.find_first_not_of(kBlanks);
  if (first == std::string_view::npos) return "";
  size_t last = text.find_last_not_of(kBlanks);
  return std::string(text.substr(first, last - first + 1));
}

}  // namespace zentrik
