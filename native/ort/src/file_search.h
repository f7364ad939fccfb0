// File searches below provider and toolkit folders.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace zk {

// The first file named exactly `name` at most `max_depth` folder levels below `root` (an entry
// directly in the root has depth 0), walking depth first in the file system's order. Folders
// that cannot be opened are skipped and directory links are not entered; any other listing
// error, or a root that is not a folder, gives the empty path.
std::filesystem::path find_file_below(const std::filesystem::path& root, const std::string& name,
                                      int max_depth);

// The subfolders of `base` (links followed) whose names begin with `prefix`, sorted component
// by component ("v13.1" before "v13.10" before "v13.2"). Empty when `base` is not a folder.
// Throws std::filesystem::filesystem_error when an entry's status cannot be read for a reason
// other than its absence, or when the listing cannot advance.
std::vector<std::filesystem::path> version_folders(const std::filesystem::path& base,
                                                   const std::string& prefix);

}  // namespace zk
