#include "file_lock.h"

#include <cerrno>
#include <filesystem>
#include <mutex>
#include <set>
#include <utility>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/atomic_write.h"
#include "base/errors.h"
#include "paths.h"

namespace zentrik {
namespace fs = std::filesystem;
namespace {

// The lock-file paths this process holds or is acquiring.
struct HeldPaths {
  std::mutex lock;
  std::set<std::string> paths;
};

HeldPaths& held() {
  static HeldPaths paths;
  return paths;
}

bool claim(const std::string& path) {
  HeldPaths& h = held();
  std::lock_guard<std::mutex> hold(h.lock);
  return h.paths.insert(path).second;
}

void forget(const std::string& path) {
  HeldPaths& h = held();
  std::lock_guard<std::mutex> hold(h.lock);
  h.paths.erase(path);
}

// A write lock over the whole file, owned by the open file description.
int ofdLock(int fd, short type) {
  struct flock lock {};
  lock.l_type = type;
  lock.l_whence = SEEK_SET;
  lock.l_start = 0;
  lock.l_len = 0;
  return ::fcntl(fd, F_OFD_SETLK, &lock);
}

}  // namespace

std::optional<StoreLock> StoreLock::tryAcquire(const std::string& path) {
  if (!claim(path)) return std::nullopt;
  std::error_code error;
  const fs::path parent = fs::path(path).parent_path();
  if (!parent.empty()) fs::create_directories(parent, error);
  // A folder that is a link would put the lock file wherever it leads.
  if (!parent.empty() && !error && fs::is_symlink(fs::symlink_status(parent, error)))
    error = std::make_error_code(std::errc::too_many_symbolic_link_levels);
  // Never waits and never follows: a pipe at the name fails the open or the type check at once,
  // and a link (dangling or not) fails the open.
  const int fd =
      error ? -1
            : ::open(path.c_str(),
                     O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC,
                     0644);
  struct stat info {};
  if (fd >= 0 && ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && ofdLock(fd, F_WRLCK) == 0)
    return StoreLock(fd, path);
  if (fd >= 0) ::close(fd);
  forget(path);
  return std::nullopt;
}

StoreLock::StoreLock(StoreLock&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)) {}

StoreLock& StoreLock::operator=(StoreLock&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) {
      try {
        release();
      } catch (const FileSystemError&) {
      }
    }
    fd_ = std::exchange(other.fd_, -1);
    path_ = std::move(other.path_);
  }
  return *this;
}

StoreLock::~StoreLock() {
  if (fd_ < 0) return;
  try {
    release();
  } catch (const FileSystemError&) {
    // Closing the handle has ended the lock anyway.
  }
}

void StoreLock::release() {
  if (fd_ < 0) return;
  const int fd = std::exchange(fd_, -1);
  const int unlocked = ofdLock(fd, F_UNLCK);
  const int err = errno;
  ::close(fd);
  forget(path_);
  if (unlocked != 0) throwFileSystemError("Cannot unlock file", path_, err);
}

std::string NamedLock::pathFor(const std::string& name) {
  return (fs::path(runtimeDir()) / (name + ".lock")).string();
}

std::optional<NamedLock> NamedLock::tryAcquire(const std::string& name) {
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos ||
      name.find('\0') != std::string::npos)
    throw ArgumentError("name", "not a lock name", quoteValue(name));
  const std::string path = pathFor(name);
  // The temporary folder is shared: never follow a link planted at the name.
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return std::nullopt;
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd);
    return std::nullopt;
  }
  return NamedLock(fd, path);
}

NamedLock::NamedLock(NamedLock&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)) {}

NamedLock& NamedLock::operator=(NamedLock&& other) noexcept {
  if (this != &other) {
    release();
    fd_ = std::exchange(other.fd_, -1);
    path_ = std::move(other.path_);
  }
  return *this;
}

NamedLock::~NamedLock() {
  release();
}

void NamedLock::release() {
  if (fd_ < 0) return;
  ::flock(fd_, LOCK_UN);
  ::close(std::exchange(fd_, -1));
}

}  // namespace zentrik
