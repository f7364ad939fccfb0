/*
 * Reads, writes, moves and deletes single files for the outbox and keeps no state between calls.
 * Writes create the parent folder and then go through atomicWrite; moves rename first and flush
 * the folders afterwards. Reads look at the path itself before opening it, and the quiet reader
 * turns exceptions into an empty result.
 */
#include "outbox_files.h"

#include <cerrno>
#include <filesystem>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/atomic_write.h"
#include "base/errors.h"
#include "json/json_parse.h"
#include "json/pyjson.h"

namespace zentrik::outbox {
namespace {

// A bare name has an empty parent, which cannot be opened, so "a.json" gives ".".
std::string parentOf(const std::string& path) {
  std::string dir = std::filesystem::path(path).parent_path().string();
  return dir.empty() ? "." : dir;
}

// A rename lasts through a power loss only once its folder is flushed. Failures are ignored, as
// the rename has already happened.
void syncFolder(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

}  // namespace

bool isFileName(const std::string& id) {
  return !id.empty() && id != "." && id != ".." && id.find('/') == std::string::npos &&
         id.find('\0') == std::string::npos;
}

void writeJson(const std::string& path, const Json& value) {
  const std::string dir = parentOf(path);
  std::error_code error;
  std::filesystem::create_directories(dir, error);
  if (error) throwFileSystemError("Cannot create directory", dir, error.value());
  atomicWrite(path, pyJsonDumps(value));
}

void moveFile(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0)
    throwFileSystemError("Cannot rename file", from, errno);
  const std::string target = parentOf(to);
  const std::string source = parentOf(from);
  syncFolder(target);
  if (source != target) syncFolder(source);
}

void removeFile(const std::string& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT)
    throwFileSystemError("Cannot delete file", path, errno);
}

// The check and the open are separate steps, so the open refuses links too, in case the path
// changed in between.
std::optional<std::string> readRegular(const std::string& path) {
  if (!isRegularFile(path)) return std::nullopt;
  return readFile(path, Links::refuse);
}

std::optional<Json> readJsonQuietly(const std::string& path) {
  try {
    auto text = readRegular(path);
    if (!text) return std::nullopt;
    return tryDecodeJson(*text);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// Follows links and accepts folders; a dangling link or a failing stat counts as absent.
bool exists(const std::string& path) {
  struct stat info;
  return ::stat(path.c_str(), &info) == 0;
}

bool isRegularFile(const std::string& path) {
  struct stat info;
  return ::lstat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

}  // namespace zentrik::outbox
