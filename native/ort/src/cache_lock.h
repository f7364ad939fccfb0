// An exclusive lock on one cache entry, held while the entry is verified, built or replaced, so
// that two processes (or threads) opening the same model never read each other's half-written
// files. The lock is an flock on "<cache path>.lock" beside the entry; the lock file stays.
#pragma once

#include <string>

namespace zk {

class CacheLock {
 public:
  // Waits until the lock of `cache_path` is held; held() is false when the lock file cannot be
  // opened or locked, or when a link or anything but a regular file is at its name.
  explicit CacheLock(const std::string& cache_path);
  ~CacheLock();
  CacheLock(const CacheLock&) = delete;
  CacheLock& operator=(const CacheLock&) = delete;

  bool held() const { return fd_ >= 0; }

  // The lock file of a cache path.
  static std::string lock_path(const std::string& cache_path);

 private:
  int fd_ = -1;
};

}  // namespace zk
