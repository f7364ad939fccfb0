#include "base/atomic_write.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/errors.h"

namespace zentrik {

void throwFileSystemError(const std::string& what, const std::string& path, int err) {
  throw FileSystemError(what + ", path = '" + path + "' (OS Error: " + std::strerror(err) +
                            ", errno = " + std::to_string(err) + ")",
                        err);
}

namespace {

[[noreturn]] void fail(const std::string& what, const std::string& path, int err) {
  throwFileSystemError(what, path, err);
}

void writeAll(int fd, std::string_view bytes, const std::string& path) {
  const char* p = bytes.data();
  size_t left = bytes.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      fail("Cannot write file", path, err);
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
}

// Renames the flushed temporary file over `path` and makes the rename itself durable.
void replaceWith(const std::string& tmp, const std::string& path) {
  if (::rename(tmp.c_str(), path.c_str()) != 0) fail("Cannot rename file", path, errno);
  std::string dir = std::filesystem::path(path).parent_path().string();
  if (dir.empty()) dir = ".";
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
}

}  // namespace

int openNewFile(const std::string& path, mode_t mode) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return -1;
  return ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
}

namespace {

// How many other temporary names a write tries when "<path>.tmp" cannot be cleared.
constexpr int kOtherTempNames = 16;

// Fills the new file `fd` (at `tmp`) with `bytes`, flushes it and renames it over `path`.
void fillAndReplace(int fd, const std::string& tmp, const std::string& path,
                    std::string_view bytes) {
  writeAll(fd, bytes, tmp);
  if (::fsync(fd) != 0) {
    int err = errno;
    ::close(fd);
    fail("Cannot flush file", tmp, err);
  }
  if (::close(fd) != 0) fail("Cannot close file", tmp, errno);
  replaceWith(tmp, path);
}

}  // namespace

void atomicWrite(const std::string& path, std::string_view bytes, mode_t mode) {
  std::string tmp = path + ".tmp";
  int fd = openNewFile(tmp, mode);
  if (fd < 0) {
    // Something that cannot be removed holds the usual name (a folder, say): the write goes
    // through a name of its own, made exclusively, so nothing planted there is ever written into.
    const int usualError = errno;
    const std::string stem = path + ".tmp-" + std::to_string(::getpid()) + "-";
    const auto salt = static_cast<unsigned long long>(
        std::chrono::steady_clock::now().time_since_epoch().count());
    for (int i = 0; fd < 0 && i < kOtherTempNames; ++i) {
      tmp = stem + std::to_string((salt + static_cast<unsigned long long>(i)) % 1000000007ULL);
      fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
      if (fd < 0 && errno != EEXIST) break;
    }
    if (fd < 0) fail("Cannot open file", path + ".tmp", usualError);
  }
  fillAndReplace(fd, tmp, path, bytes);
}

void atomicWriteVia(const std::string& path, const std::string& tmp, std::string_view bytes,
                    mode_t mode) {
  const int fd = openNewFile(tmp, mode);
  if (fd < 0) fail("Cannot open file", tmp, errno);
  fillAndReplace(fd, tmp, path, bytes);
}

void atomicWriteWith(const std::string& path,
                     const std::function<void(const std::string& tmpPath)>& write) {
  const std::string tmp = path + ".tmp";
  write(tmp);
  int fd = ::open(tmp.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) fail("Cannot open file", tmp, errno);
  if (::fsync(fd) != 0) {
    int err = errno;
    ::close(fd);
    fail("Cannot flush file", tmp, err);
  }
  ::close(fd);
  replaceWith(tmp, path);
}

namespace {

[[noreturn]] void failSpecial(const std::string& path) {
  throw FileSystemError("Cannot open file, path = '" + path +
                        "' (not a regular file: a pipe, device or socket)");
}

}  // namespace

int openRegularFile(const std::string& path, Links links) {
  const int flags =
      O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | (links == Links::refuse ? O_NOFOLLOW : 0);
  const int fd = ::open(path.c_str(), flags);
  if (fd < 0) fail("Cannot open file", path, errno);
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    const int err = errno;
    ::close(fd);
    fail("Cannot read file", path, err);
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    // A folder reads as it always did, failing with "Is a directory"; anything else that is not
    // a regular file could block a reader for ever.
    if (S_ISDIR(st.st_mode)) fail("Cannot read file", path, EISDIR);
    failSpecial(path);
  }
  // Reads of a regular file ignore the flag; it goes all the same, for whoever reads on.
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return fd;
}

void refuseSpecialFile(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return;
  if (S_ISFIFO(st.st_mode) || S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode) || S_ISSOCK(st.st_mode))
    failSpecial(path);
}

std::string readFile(const std::string& path, Links links) {
  int fd = openRegularFile(path, links);
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      fail("Cannot read file", path, err);
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

}  // namespace zentrik
