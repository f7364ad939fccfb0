/*
 * Lists the regular files of a package folder in a stable order, and separately checks the files
 * that workload and variant pairs need against their digests. The listing walks folders
 * recursively, follows links and stops with an error on a loop. The check gathers missing, changed
 * and digestless files, then combines them with the manifest's pin state into one JSON map.
 * Failures of the file system leave both as exceptions.
 */
#include "verify.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <set>

#include <dirent.h>
#include <sys/stat.h>

#include "errors.h"
#include "hashing.h"

namespace zentrik {
namespace {

// The error number comes in by value, so later library calls that change errno cannot alter the
// message.
[[noreturn]] void fail(const std::string& what, const std::string& path, int err) {
  throw FileSystemError(what + " failed, path = '" + path + "' (OS Error: " + std::strerror(err) +
                        ", errno = " + std::to_string(err) + ")");
}

struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};

// Appends the files below `dir`; `ancestors` holds the folders being listed (device, inode).
void listFiles(const std::string& dir, const std::string& prefix,
               std::vector<std::pair<dev_t, ino_t>>& ancestors, std::vector<PackageFile>& out) {
  std::vector<std::string> names;
  {
    // All names are read inside this block so that the handle closes before the recursion below; a
    // deep tree then holds one folder open at a time. The deleter also closes it when fail throws.
    std::unique_ptr<DIR, DirCloser> handle(::opendir(dir.c_str()));
    if (!handle) fail("Directory listing", dir, errno);
    for (;;) {
      // readdir returns null both at the end and on an error, and leaves errno alone at the end,
      // so it must be cleared before each call.
      errno = 0;
      const dirent* entry = ::readdir(handle.get());
      if (entry == nullptr) {
        if (errno != 0) fail("Directory listing", dir, errno);
        break;
      }
      std::string name = entry->d_name;
      if (name != "." && name != "..") names.push_back(std::move(name));
    }
  }
  for (const std::string& name : names) {
    const std::string full = dir + "/" + name;
    struct stat st;
    if (::stat(full.c_str(), &st) != 0) {
      if (errno == ENOENT) continue;  // a link to nothing is no file
      fail("Cannot stat", full, errno);
    }
    const std::string relative = prefix.empty() ? name : prefix + "/" + name;
    if (S_ISDIR(st.st_mode)) {
      // Inode numbers are unique only within one device, so the pair identifies the folder however
      // it was reached.
      const std::pair<dev_t, ino_t> id{st.st_dev, st.st_ino};
      // Only folders on the current path count. A link in a/b back to a is a loop, but two sibling
      // links to one folder are both listed.
      if (std::find(ancestors.begin(), ancestors.end(), id) != ancestors.end())
        throw FileSystemError("Link loop, path = '" + full + "'");
      ancestors.push_back(id);
      listFiles(full, relative, ancestors, out);
      ancestors.pop_back();
    } else if (S_ISREG(st.st_mode) && name != ".DS_Store") {
      out.push_back({relative, full});
    }
  }
}

// The status of what is at `path` (links followed); false when nothing is there.
bool statPath(const std::string& path, struct stat& st) {
  if (::stat(path.c_str(), &st) == 0) return true;
  if (errno == ENOENT || errno == ENOTDIR) return false;
  fail("Cannot stat", path, errno);
}

std::string relativeToPack(const std::string& path, const std::string& packDir) {
  namespace fs = std::filesystem;
  // Works on the text alone, without resolving links: "/p/m/../a.npz" in pack "/p" gives "a.npz".
  // The result is empty when one path is absolute and the other relative, and then the path is
  // returned as given.
  fs::path rel = fs::path(path).lexically_normal().lexically_relative(fs::path(packDir).lexically_normal());
  return rel.empty() ? path : rel.string();
}

Json mismatch(const std::string& path, const char* why) {
  Json out = Json::object();
  out["path"] = path;
  out["why"] = why;
  return out;
}

}  // namespace

std::vector<PackageFile> packageFiles(const std::string& dir) {
  struct stat st;
  if (::stat(dir.c_str(), &st) != 0) fail("Directory listing", dir, errno);
  // The top folder is entered first, so a link straight back to it is caught at once.
  std::vector<std::pair<dev_t, ino_t>> ancestors{{st.st_dev, st.st_ino}};
  std::vector<PackageFile> files;
  listFiles(dir, "", ancestors, files);
  // std::string compares bytes as unsigned values, a prefix first.
  std::sort(files.begin(), files.end(),
            [](const PackageFile& a, const PackageFile& b) { return a.relative < b.relative; });
  return files;
}

Json verifyFiles(const Suite& suite, const std::vector<std::pair<WorkloadRef, Variant>>& pairs,
                 const ManifestPins& pins) {
  std::set<std::string> seen;
  Json mismatched = Json::array();
  Json unhashed = Json::array();
  for (const auto& [workload, variant] : pairs) {
    for (const PackFile& file : workload->files(variant)) {
      if (file.path.empty() || !seen.insert(file.path).second) continue;
      struct stat st;
      if (!statPath(file.path, st)) {
        // Missing comes before the digest test, so an absent file is a mismatch even when the
        // manifest gives no digest for it.
        mismatched.push_back(mismatch(file.path, "missing"));
      } else if (file.sha256 && !file.sha256->empty()) {
        // A model may be a folder, which needs the folder digest; stat followed links, so a link
        // to a folder takes this branch too.
        const std::string actual = S_ISDIR(st.st_mode) ? sha256Dir(file.path) : sha256File(file.path);
        if (actual != *file.sha256) mismatched.push_back(mismatch(file.path, "hash mismatch"));
      } else {
        unhashed.push_back(relativeToPack(file.path, suite.dir));
      }
    }
  }
  const std::optional<std::string> pin = pins(suite.version);
  const char* manifest = !pin ? "not pinned" : *pin == suite.manifestSha256 ? "pinned" : "modified";
  const bool verified = std::string(manifest) == "pinned" && mismatched.empty() &&
                        unhashed.empty() && !seen.empty();
  Json out = Json::object();
  out["verified"] = verified;
  out["manifest"] = manifest;
  out["manifest_sha256"] = suite.manifestSha256;
  // Counts distinct non-empty paths, the missing and digestless ones included.
  out["files_checked"] = seen.size();
  out["mismatched"] = std::move(mismatched);
  out["unhashed"] = std::move(unhashed);
  return out;
}

}  // namespace zentrik
