#include "state/run/failure_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <iostream>

#include "base/atomic_write.h"
#include "base/errors.h"

namespace zentrik {

namespace {

constexpr size_t kShortLimit = 80;
constexpr size_t kShortKept = 77;

// The byte offset after the first `count` characters of UTF-8 text (all of it when shorter).
size_t offsetAfterChars(const std::string& text, size_t count) {
  size_t chars = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
    if (chars == count) return i;
    ++chars;
  }
  return text.size();
}

size_t charCount(const std::string& text) {
  size_t chars = 0;
  for (char c : text) chars += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return chars;
}

// The text of a failed system call on `path`, in the form of the file-system failures.
std::string osFailure(const std::string& what, const std::string& path, int err) {
  try {
    throwFileSystemError(what, path, err);
  } catch (const FileSystemError& error) {
    return error.what();
  }
}

// Replaces the content of the file at `path` with `text`. A regular file with no other name is
// written in place; anything else there (a hard link, whose other name would get the text too, a
// symbolic link, a pipe) is replaced by a new file, as is a missing one. Nothing can make the open
// wait. The failure's text, or none when the text was written.
std::optional<std::string> overwrite(const std::string& path, const std::string& text) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  struct stat st;
  if (fd >= 0 && (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1)) {
    ::close(fd);
  } else if (fd >= 0) {
    if (::ftruncate(fd, 0) != 0) {
      const int err = errno;
      ::close(fd);
      return osFailure("Cannot write file", path, err);
    }
    for (size_t done = 0; done < text.size();) {
      const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        const int err = n < 0 ? errno : EIO;
        ::close(fd);
        return osFailure("Cannot write file", path, err);
      }
      done += static_cast<size_t>(n);
    }
    if (::close(fd) != 0) return osFailure("Cannot write file", path, errno);
    return std::nullopt;
  }
  try {
    atomicWrite(path, text);
  } catch (const std::exception& error) {
    return std::string(error.what());
  }
  return std::nullopt;
}

}  // namespace

std::string failureText(std::exception_ptr failure) {
  if (!failure) return "unknown failure";
  try {
    std::rethrow_exception(failure);
  } catch (const StateError& error) {
    return error.message();
  } catch (const std::exception& error) {
    // The download, file-system and missing-components failures have no prefix: their text is
    // their message.
    return error.what();
  } catch (...) {
    return "unknown failure";
  }
}

std::string failureTrace(std::exception_ptr failure) {
  if (!failure) return "unknown failure";
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& error) {
    return classedErrorText(error);
  } catch (...) {
    return "unknown failure";
  }
}

std::string shortText(const std::string& text) {
  const std::string first = text.substr(0, text.find('\n'));
  if (charCount(first) <= kShortLimit) return first;
  return first.substr(0, offsetAfterChars(first, kShortKept)) + "\u2026";
}

std::string localIsoTime(WallTime t) {
  const std::tm tm = localCalendar(t);
  const auto micros = t.time_since_epoch().count() % 1000000;
  const long long fraction = micros < 0 ? micros + 1000000 : micros;
  char text[64];
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03lld", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, fraction / 1000);
  std::string out = text;
  if (fraction % 1000 != 0) {
    std::snprintf(text, sizeof text, "%03lld", fraction % 1000);
    out += text;
  }
  return out;
}

FailureLog::FailureLog(const std::string& dataDir) : path_(dataDir + "/last_error.txt") {}

FailureLog::Written FailureLog::write(const std::string& text) const {
  const std::string line = localIsoTime(wallNow()) + "  " + text;
  std::cerr << line << std::flush;
  if (std::optional<std::string> failure = overwrite(path_, line)) return {std::nullopt, *failure};
  return {path_, {}};
}

}  // namespace zentrik
