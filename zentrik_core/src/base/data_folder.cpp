/*
 * Makes one sub-folder of the data folder, then checks what really stands at its path, throwing at
 * the first step that fails.
 */
#include "base/data_folder.h"

#include <cerrno>
#include <filesystem>
#include <system_error>

#include <sys/stat.h>

#include "base/atomic_write.h"

namespace zentrik {

std::string dataSubfolder(const std::string& dataDir, const std::string& name) {
  namespace fs = std::filesystem;
  const std::string folder = (fs::path(dataDir) / name).string();
  std::error_code error;
  fs::create_directories(dataDir, error);
  if (error) throwFileSystemError("Cannot create directory", dataDir, error.value());
  // EEXIST passes here because mkdir reports it for a folder, a file or a link alike; the checks
  // below tell them apart.
  if (::mkdir(folder.c_str(), 0755) != 0 && errno != EEXIST)
    throwFileSystemError("Cannot create directory", folder, errno);
  struct stat info {};
  // lstat describes a link itself, where stat would follow it and report the target.
  if (::lstat(folder.c_str(), &info) != 0)
    throwFileSystemError("Cannot stat folder", folder, errno);
  if (S_ISLNK(info.st_mode))
    throwFileSystemError("Cannot use a data folder that is a link", folder, ELOOP);
  if (!S_ISDIR(info.st_mode)) throwFileSystemError("Cannot create directory", folder, ENOTDIR);
  return folder;
}

}  // namespace zentrik
