#include "cache_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

namespace zk {

CacheLock::CacheLock(const std::string& cache_path) {
  const int fd = open(lock_path(cache_path).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return;
  int locked = 0;
  do {
    locked = flock(fd, LOCK_EX);
  } while (locked != 0 && errno == EINTR);
  if (locked != 0) {
    close(fd);
    return;
  }
  fd_ = fd;
}

CacheLock::~CacheLock() {
  if (fd_ >= 0) close(fd_);  // closing the only descriptor releases the lock
}

std::string CacheLock::lock_path(const std::string& cache_path) {
  return cache_path + ".lock";
}

}  // namespace zk
