/*
 * Fixes the journal file's path at construction and deletes that file on request, counting an
 * already absent file as success.
 */
#include "run/journal.h"

#include <cerrno>
#include <cstring>
#include <filesystem>

#include <unistd.h>

#include "base/errors.h"

namespace zentrik {

JournalStore::JournalStore(const std::string& dataDir)
    : path_((std::filesystem::path(dataDir) / "run_in_progress.json").string()) {}

void JournalStore::clear() const {
  if (::unlink(path_.c_str()) == 0 || errno == ENOENT) return;
  // Saved at once, because building the message may change errno.
  const int err = errno;
  throw FileSystemError("Cannot delete file, path = '" + path_ + "' (OS Error: " +
                        std::strerror(err) + ", errno = " + std::to_string(err) + ")");
}

}  // namespace zentrik
