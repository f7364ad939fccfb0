#include "cache_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace zk {

CacheLock::CacheLock(const std::string& cache_path) {
  // The lock file is ours: it is created or opened only as a regular file of the cache folder,
  // never through a link (which would create or lock a file elsewhere) and never waiting on a
  // pipe planted at its name. Anything else there leaves the lock not held.
  const int fd = open(lock_path(cache_path).c_str(),
                      O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0644);
  if (fd < 0) return;
  struct stat info {};
  if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    close(fd);
    return;
  }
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
