/*
 * Shortens file paths in an error message to their last part and copies the other text through.
 * The scan goes left to right and looks for a path only where boundary_before allows one to start;
 * the given library path is tried first, then general path shapes.
 */
#include "error_scrub.h"

#include <algorithm>

namespace zk {
namespace {

bool boundary_before(std::string_view message, size_t i) {
  if (i == 0) return true;
  switch (message[i - 1]) {
    case ' ':
    case '\t':
    case '\'':
    case '"':
    case '(':
    case '=':
    case ',':
    case ';':
      return true;
    default:
      return false;
  }
}

bool ends_token(char c) {
  switch (c) {
    case ' ':
    case '\t':
    case '\'':
    case '"':
    case ')':
    case ',':
    case ';':
      return true;
    default:
      return false;
  }
}

bool ascii_letter(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

bool path_starts(std::string_view message, size_t i) {
  const char c = message[i];
  if (c == '/') return true;
  if (c == '~') return i + 1 < message.size() && message[i + 1] == '/';
  return i + 2 < message.size() && ascii_letter(c) && message[i + 1] == ':' &&
         (message[i + 2] == '\\' || message[i + 2] == '/');
}

bool continues_with(std::string_view message, size_t i, const std::string& form) {
  // An empty form must not match, because the caller would then advance by zero characters and
  // loop forever.
  return !form.empty() && message.compare(i, form.size(), form) == 0;
}

}  // namespace

std::string scrub_error_paths(std::string_view message, const std::filesystem::path& library) {
  const std::string full = library.string();
  // Both separators count, so that a path written in either form loses its folders.
  const std::string file_name = full.substr(full.find_last_of("/\\") + 1);
  std::string slashed = full;
  std::replace(slashed.begin(), slashed.end(), '\\', '/');

  std::string out;
  out.reserve(message.size());
  size_t i = 0;
  while (i < message.size()) {
    if (!boundary_before(message, i)) {
      out += message[i++];
      continue;
    }
    // Tried before the general rule because a known path may contain spaces, which end a token:
    // "/opt/my libs/libx.so" would otherwise become "my libs/libx.so".
    if (continues_with(message, i, full) || continues_with(message, i, slashed)) {
      out += file_name;
      i += continues_with(message, i, full) ? full.size() : slashed.size();
      continue;
    }
    if (!path_starts(message, i)) {
      out += message[i++];
      continue;
    }
    size_t end = i;
    while (end < message.size() && !ends_token(message[end])) ++end;
    const std::string_view token = message.substr(i, end - i);
    // A separator is always found, as path_starts accepts only shapes that contain one.
    const size_t last = token.find_last_of("/\\");
    if (last == token.size() - 1) {
      out += token;
    } else {
      out += token.substr(last + 1);
    }
    i = end;
  }
  return out;
}

}  // namespace zk
