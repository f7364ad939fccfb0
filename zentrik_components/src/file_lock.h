// Locks that exclude without waiting. StoreLock keeps a benchmark run and a component download
// apart, inside one process and between processes: a process-wide set of held lock files plus an
// open-file-description lock (fcntl F_OFD_SETLK) on the file, which belongs to its open handle
// (a second handle in the same process is refused) and ends with it, also when the process dies.
// NamedLock is the single-instance lock of the host runner: an exclusive flock on
// "$XDG_RUNTIME_DIR/<name>.lock", else on that name in the temporary folder.
#pragma once

#include <optional>
#include <string>

namespace zentrik {

class StoreLock {
 public:
  // The lock on `path`, or none when this process or another holds it, or when the file cannot
  // be made, opened or locked. A path this process holds is refused without touching the file.
  // The parent folders and the (empty) lock file are created when absent. Never waits: anything
  // at `path` but a regular file (a link, even a dangling one, a pipe, a device) reads as held,
  // and so does a parent folder that is a link.
  static std::optional<StoreLock> tryAcquire(const std::string& path);

  StoreLock(StoreLock&& other) noexcept;
  StoreLock& operator=(StoreLock&& other) noexcept;
  StoreLock(const StoreLock&) = delete;
  StoreLock& operator=(const StoreLock&) = delete;
  // Releases a lock still held; an unlocking failure is not reported here.
  ~StoreLock();

  // Unlocks and closes the file and forgets the path, so that it may be acquired again. When
  // unlocking fails, the file is still closed and the path forgotten, and FileSystemError is
  // thrown. Nothing happens on a lock already released.
  void release();

  // The lock-file path as given to tryAcquire.
  const std::string& path() const { return path_; }

 private:
  StoreLock(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}

  int fd_ = -1;
  std::string path_;
};

class NamedLock {
 public:
  // The lock named `name` (a plain file name: not empty, no "/", not "." or ".."), or none when
  // another holder, in this process or another, has it or its file cannot be opened. Invalid
  // names throw ArgumentError.
  static std::optional<NamedLock> tryAcquire(const std::string& name);
  // "$XDG_RUNTIME_DIR/<name>.lock" when that variable names an absolute folder, else
  // "<temporary folder>/<name>.lock".
  static std::string pathFor(const std::string& name);

  NamedLock(NamedLock&& other) noexcept;
  NamedLock& operator=(NamedLock&& other) noexcept;
  NamedLock(const NamedLock&) = delete;
  NamedLock& operator=(const NamedLock&) = delete;
  ~NamedLock();

  // Unlocks and closes the file; the file stays for the next holder.
  void release();

  const std::string& path() const { return path_; }

 private:
  NamedLock(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}

  int fd_ = -1;
  std::string path_;
};

}  // namespace zentrik
