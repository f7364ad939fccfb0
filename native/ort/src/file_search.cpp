/*
 * Holds two folder searches that treat errors differently: the search for one file answers a
 * listing error with an empty path, while the listing of version folders throws once the base is
 * known to be a folder.
 */
#include "file_search.h"

#include <algorithm>
#include <system_error>

namespace fs = std::filesystem;

namespace zk {

fs::path find_file_below(const fs::path& root, const std::string& name, int max_depth) {
  std::error_code ec;
  if (!fs::is_directory(root, ec)) return {};
  fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, ec);
  if (ec) return {};
  for (const fs::recursive_directory_iterator end; it != end;) {
    // Only the name is compared, so a folder called `name` is a match too.
    if (it->path().filename() == name) return it->path();
    // Entries below the deepest level are neither compared nor entered.
    if (it.depth() == max_depth) it.disable_recursion_pending();
    it.increment(ec);
    if (ec) return {};
  }
  return {};
}

std::vector<fs::path> version_folders(const fs::path& base, const std::string& prefix) {
  std::error_code ec;
  if (!fs::is_directory(base, ec)) return {};
  std::vector<fs::path> folders;
  fs::directory_iterator it(base, ec);
  if (ec) throw fs::filesystem_error("directory_iterator::directory_iterator", base, ec);
  for (const fs::directory_iterator end; it != end;) {
    const fs::file_status status = it->status(ec);
    // An entry removed since it was listed, or a link to nothing, is tolerated here and then
    // dropped by the `!ec` test below.
    if (ec && ec != std::errc::no_such_file_or_directory) {
      throw fs::filesystem_error("directory_entry::status", it->path(), ec);
    }
    const std::string file_name = it->path().filename().string();
    // A name shorter than the prefix compares unequal, and an empty prefix accepts every
    // subfolder.
    if (!ec && fs::is_directory(status) && file_name.compare(0, prefix.size(), prefix) == 0) {
      folders.push_back(it->path());
    }
    it.increment(ec);
    if (ec) throw fs::filesystem_error("directory_iterator::operator++", base, ec);
  }
  std::sort(folders.begin(), folders.end());
  return folders;
}

}  // namespace zk
