/*
 * Describes the state of a file or folder as text, so that two stamps can be compared to notice a
 * change. A file gives one line from its status; a folder adds a sorted line for each regular file
 * below it. Any failure on the way gives an empty stamp, not a partial one.
 */
#include "path_stamp.h"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <system_error>
#include <vector>

namespace zk {
namespace {

namespace fs = std::filesystem;

// Seconds from 1601-01-01 to 1970-01-01.
constexpr int64_t kEpochGapSeconds = 11644473600;

// Counts 100-nanosecond steps since 1601. For 0 seconds and 250 nanoseconds this is 11644473600 *
// 10000000 + 2 = 116444736000000002; the remaining 50 nanoseconds are dropped.
int64_t file_time_of(const struct timespec& time) {
  return (static_cast<int64_t>(time.tv_sec) + kEpochGapSeconds) * 10000000 + time.tv_nsec / 100;
}

std::optional<struct stat> status_of(const std::string& path) {
  struct stat status {};
  if (stat(path.c_str(), &status) != 0) return std::nullopt;
  return status;
}

// The path from `folder` to `file`, both made canonical, with "/" separators; "" when either
// cannot be made canonical.
std::string relative_text(const fs::path& folder, const fs::path& file) {
  std::error_code error;
  const fs::path base = fs::weakly_canonical(folder, error);
  if (error) return "";
  const fs::path target = fs::weakly_canonical(file, error);
  if (error) return "";
  return target.lexically_relative(base).generic_string();
}

}  // namespace

std::optional<int64_t> last_write_file_time(const std::string& path) {
  const std::optional<struct stat> status = status_of(path);
  if (!status) return std::nullopt;
  return file_time_of(status->st_mtim);
}

std::string file_stamp(const std::string& path) {
  const std::optional<struct stat> status = status_of(path);
  if (!status) return "";
  // Size, time, then device:inode; the inode can reveal a file replaced by another of equal size
  // and time.
  return std::to_string(static_cast<uint64_t>(status->st_size)) + " " +
         std::to_string(static_cast<uint64_t>(file_time_of(status->st_mtim))) + " " +
         std::to_string(static_cast<uint64_t>(status->st_dev)) + ":" +
         std::to_string(static_cast<uint64_t>(status->st_ino));
}

std::string path_stamp(const std::string& path) {
  std::string stamp = file_stamp(path);
  std::error_code error;
  if (stamp.empty() || !fs::is_directory(path, error)) return stamp;
  std::vector<std::string> lines;
  fs::recursive_directory_iterator walk(path, error);
  if (error) return "";
  for (const fs::recursive_directory_iterator end; walk != end; walk.increment(error)) {
    if (error) return "";
    // Subfolders get no line of their own, so an empty one below the top level goes unnoticed.
    if (!walk->is_regular_file(error)) continue;
    const std::string file = walk->path().string();
    const std::string own = file_stamp(file);
    if (own.empty()) return "";
    lines.push_back(relative_text(path, file) + "=" + own);
  }
  // A failed increment moves the iterator to the end, which leaves the loop before its own check
  // runs; the error is caught here.
  if (error) return "";
  // Directory order is unspecified, so without sorting an unchanged folder could give different
  // stamps.
  std::sort(lines.begin(), lines.end());
  for (const std::string& line : lines) stamp += "\n" + line;
  return stamp;
}

}  // namespace zk
