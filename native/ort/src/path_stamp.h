// Stamps that tell whether a file is still the one that was hashed, and file times in the
// 100-nanosecond count since 1601-01-01 that names cache files.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace zk {

// The last-write time of the file at `path` (links followed), as 100-nanosecond intervals
// since 1601-01-01, or nothing when its status cannot be read.
std::optional<int64_t> last_write_file_time(const std::string& path);

// "<size> <last-write time> <device>:<inode>" of a file or folder (links followed); "" when its
// status cannot be read.
std::string file_stamp(const std::string& path);

// The stamp of a path: a file's own stamp; for a folder its own stamp followed by one line
// "<relative path>=<file stamp>" per regular file below it, the lines sorted by their bytes.
// "" when any part cannot be read.
std::string path_stamp(const std::string& path);

}  // namespace zk
