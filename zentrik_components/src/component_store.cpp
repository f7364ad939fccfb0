/*
 * A ComponentStore holds just the data folder, the table and the platform; the paths are worked
 * out from these on each call and the disk is asked anew, so no result is cached. missing() turns
 * a plan's files into a MissingSet, trying carryOver() before it lists a pack file, and the size
 * sums of that set then serve the free-space test and progress of a download. carryOver(),
 * ensurePack(), removeOldVersions() and verifiedNvidiaDir() put their folders through
 * requireStoreFolder() first. Call missing() before removeOldVersions(), which deletes the older
 * pack folders that carryOver() takes files from.
 */
#include "component_store.h"

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <set>
#include <system_error>
#include <utility>

#include <sys/stat.h>
#include <unistd.h>

#include "base/atomic_write.h"
#include "base/platform.h"
#include "json/pyformat.h"
#include "paths.h"
#include "suite/hashing.h"

namespace zentrik {
namespace fs = std::filesystem;
namespace {

constexpr int64_t kHeadroomBytes = 1073741824;  // 1 GiB

// Works on the text alone, without the disk, so that two spellings of one path compare equal as
// strings; links are not resolved.
std::string normal(const fs::path& path) {
  return path.lexically_normal().string();
}

// Whether anything is at `path`, links followed. A refused query throws.
bool present(const std::string& path) {
  std::error_code error;
  // A path where nothing exists, or a link whose target is gone, gives false without an error.
  const bool found = fs::exists(path, error);
  if (error) throwFileSystemError("Cannot test for file", path, error.value());
  return found;
}

// True when the file at `path` is a regular file of the store (not a link) holding exactly
// `bytes`; false when it cannot be read. A pipe or folder at the name is not waited on.
bool holdsExactly(const std::string& path, const std::string& bytes) {
  int fd = -1;
  try {
    fd = openRegularFile(path, Links::refuse);
  } catch (const FileSystemError&) {
    return false;
  }
  // Closes the descriptor on every return below, including the early ones.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat info {};
  // The size is compared first, so a file of another length is rejected without being read.
  if (::fstat(fd, &info) != 0 || static_cast<uint64_t>(info.st_size) != bytes.size()) return false;
  std::string content(bytes.size(), '\0');
  size_t done = 0;
  while (done < content.size()) {
    const ssize_t n = ::read(fd, content.data() + done, content.size() - done);
    if (n < 0 && errno == EINTR) continue;
    // Zero means the file became shorter after the size was taken; without this exit the loop
    // would never end.
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return content == bytes;
}

// Every immediate entry of `dir` in listing order; empty when it cannot be listed.
std::vector<fs::directory_entry> entriesOf(const std::string& dir) {
  // The listing is collected before it is returned, so callers can rename or delete entries
  // without disturbing a running iteration. If listing fails midway, the entries read until then
  // are kept.
  std::vector<fs::directory_entry> entries;
  std::error_code error;
  for (fs::directory_iterator it(dir, error), end; !error && it != end; it.increment(error))
    entries.push_back(*it);
  return entries;
}

}  // namespace

int64_t MissingSet::unpackedBytes() const {
  int64_t total = 0;
  for (const MissingFile& file : files) total += file.component.size;
  return total;
}

int64_t MissingSet::downloadBytes() const {
  std::set<std::string> counted;
  int64_t total = 0;
  for (const MissingFile& file : files)
    if (counted.insert(file.component.gzSha).second) total += file.component.gzSize;
  return total;
}

int64_t MissingSet::neededBytes() const {
  int64_t largest = 0;
  for (const MissingFile& file : files) largest = std::max(largest, file.component.gzSize);
  // For objects of 10 and 20 MB compressed, 30 and 50 MB unpacked, this is 20 MB plus 80 MB plus
  // the headroom.
  return largest + unpackedBytes() + kHeadroomBytes;
}

MissingComponents::MissingComponents(int64_t count)
    : ZentrikError(std::to_string(count) + " files this run needs have not been downloaded"),
      count_(count) {}

ComponentStore::ComponentStore(std::string dataDir, std::shared_ptr<const ComponentTable> table,
                               std::string platform)
    : dataDir_(std::move(dataDir)), table_(std::move(table)), platform_(std::move(platform)) {}

ComponentStore ComponentStore::builtIn(const std::string& dataDir) {
  return ComponentStore(dataDir, ComponentTable::compiled(), buildPlatform());
}

std::string ComponentStore::root() const {
  return (fs::path(dataDir_) / "store").string();
}

std::string ComponentStore::packsDir() const {
  return (fs::path(root()) / "packs").string();
}

std::string ComponentStore::packDir() const {
  // A changed manifest gives another folder name, so older packs stay beside the current one until
  // removeOldVersions() runs.
  return (fs::path(packsDir()) / table_->manifestSha.substr(0, 16)).string();
}

std::string ComponentStore::nvidiaRoot() const {
  return (fs::path(root()) / "nvidia").string();
}

std::optional<std::string> ComponentStore::nvidiaDir() const {
  const std::optional<std::string> listSha = table_->nvidiaListSha(platform_);
  if (!listSha) return std::nullopt;
  return (fs::path(nvidiaRoot()) / listSha->substr(0, 16)).string();
}

std::string ComponentStore::downloadsDir() const {
  return (fs::path(root()) / "downloads").string();
}

std::string ComponentStore::lockPath() const {
  return (fs::path(root()) / "lock").string();
}

void ComponentStore::requireStoreFolder(const std::string& dir) const {
  const fs::path base = fs::path(root()).lexically_normal();
  // The names are compared after ".." is folded: with the root /d/store, "/d/store/../x" becomes
  // "../x" and is refused. An empty result means that no relative path exists, such as between an
  // absolute and a relative path.
  const fs::path inside = fs::path(dir).lexically_normal().lexically_relative(base);
  if (inside.empty() || *inside.begin() == "..")
    throw FileSystemError("Cannot write outside the component store, path = '" + dir + "'");
  // False when nothing is at `folder`, so that nothing below it exists either.
  auto realFolder = [](const fs::path& folder) {
    struct stat info {};
    // lstat looks at the link itself, where stat would report the folder behind it.
    if (::lstat(folder.c_str(), &info) != 0) {
      if (errno == ENOENT || errno == ENOTDIR) return false;
      throwFileSystemError("Cannot stat folder", folder.string(), errno);
    }
    if (S_ISLNK(info.st_mode))
      throwFileSystemError("Cannot use a store folder that is a link", folder.string(), ELOOP);
    return true;
  };
  fs::path folder = base;
  if (!realFolder(folder)) return;
  for (const fs::path& part : inside) {
    // The root itself gives ".", which has no further folder to test.
    if (part.empty() || part == ".") continue;
    folder /= part;
    if (!realFolder(folder)) return;
  }
}

bool ComponentStore::isEphemeral() const {
  std::error_code error;
  const fs::path temp = temporaryDir();
  const fs::path data = fs::absolute(dataDir_, error).lexically_normal();
  if (error) return false;
  const fs::path inside = data.lexically_relative(fs::absolute(temp).lexically_normal());
  // The temporary folder itself gives "." and does not count; the data folder must lie below it.
  if (inside.empty() || *inside.begin() == ".." || inside == ".") return false;
  return data.filename().string().rfind("zentrik_", 0) == 0;
}

// Although const, this can change the disk, because carryOver() moves files into the current pack
// folder.
MissingSet ComponentStore::missing(const std::vector<PackFile>& files, bool wantNvidia) const {
  MissingSet set;
  std::set<std::string> seen;
  for (const PackFile& file : files) {
    if (!seen.insert(file.path).second) continue;
    if (present(file.path)) continue;
    // Without a digest a file can neither be reused nor looked up, so when missing it ends up in
    // `unlisted`.
    if (file.sha256 && carryOver(file.path, *file.sha256)) continue;
    auto row = file.sha256 ? table_->bySha.find(*file.sha256) : table_->bySha.end();
    if (row != table_->bySha.end())
      set.files.push_back({file.path, row->second});
    else
      set.unlisted.push_back(file.path);
  }
  const std::optional<std::string> nvidia = nvidiaDir();
  if (wantNvidia && nvidia) {
    for (const auto& [name, digest] : table_->pinsFor(platform_)) {
      const std::string path = (fs::path(*nvidia) / name).string();
      if (present(path)) continue;
      auto row = table_->bySha.find(digest);
      if (row == table_->bySha.end()) {
        set.unlisted.push_back(path);
        continue;
      }
      set.files.push_back({path, row->second});
      // Set only once a row is found; a pin without a row goes to `unlisted` and leaves the flag
      // as it was.
      set.nvidiaMissing = true;
    }
  }
  return set;
}

bool ComponentStore::carryOver(const std::string& path, const std::string& digest) const {
  const std::string current = normal(packDir());
  // The path inside the pack is what older packs are searched for: packs/new/a/b is looked up as
  // packs/old/a/b. A path outside the current pack, or the pack folder itself, is not carried
  // over.
  const fs::path relative = fs::path(path).lexically_normal().lexically_relative(current);
  if (relative.empty() || relative == "." || *relative.begin() == "..") return false;
  std::error_code error;
  if (!fs::exists(packsDir(), error)) return false;
  // Neither the copy nor its new place may be reached through a link: files outside the store
  // are never moved.
  auto storeFolder = [&](const fs::path& dir) {
    try {
      requireStoreFolder(dir.string());
      return true;
    } catch (const FileSystemError&) {
      return false;
    }
  };
  if (!storeFolder(fs::path(path).parent_path())) return false;
  for (const fs::directory_entry& entry : entriesOf(packsDir())) {
    if (normal(entry.path()) == current) continue;
    const fs::path candidate = entry.path() / relative;
    if (!storeFolder(candidate.parent_path()) || !entry.is_directory(error)) continue;
    // Takes the type of the entry itself, so a link is passed over even when it leads to a
    // matching file.
    const fs::file_status status = fs::symlink_status(candidate, error);
    if (error || !(fs::is_regular_file(status) || fs::is_directory(status))) continue;
    try {
      const std::string found =
          fs::is_directory(status) ? sha256Dir(candidate.string()) : sha256File(candidate.string());
      // The same name in an older pack may hold other content, so only an equal digest allows the
      // move.
      if (found != digest) continue;
    } catch (const FileSystemError&) {
      continue;
    } catch (const fs::filesystem_error&) {
      continue;
    }
    fs::create_directories(fs::path(path).parent_path(), error);
    if (error) continue;
    // A move rather than a copy: the older pack loses the file and no second copy takes up space.
    // If it fails, the next pack is tried.
    fs::rename(candidate, path, error);
    if (!error) return true;
  }
  return false;
}

std::string ComponentStore::ensurePack() const {
  const std::string pack = packDir();
  requireStoreFolder(pack);
  const std::string target = (fs::path(pack) / "manifest.json").string();
  if (holdsExactly(target, table_->manifestBytes)) return pack;
  std::error_code error;
  fs::create_directories(pack, error);
  if (error) throwFileSystemError("Cannot create directory", pack, error.value());
  // The process number in the temporary name keeps two processes from writing to the same
  // temporary file.
  atomicWriteVia(target, target + ".tmp." + std::to_string(::getpid()), table_->manifestBytes);
  return pack;
}

void ComponentStore::removeAll() const {
  deletePath(root());
}

void ComponentStore::removeOldVersions() const {
  std::set<std::string> kept = {normal(packDir())};
  // Without pins for the platform nothing is kept under nvidiaRoot, so every folder there is
  // removed.
  if (const std::optional<std::string> nvidia = nvidiaDir()) kept.insert(normal(*nvidia));
  for (const std::string& dir : {packsDir(), nvidiaRoot()}) {
    try {
      requireStoreFolder(dir);
    } catch (const FileSystemError&) {
      continue;  // its entries are not the store's
    }
    for (const fs::directory_entry& entry : entriesOf(dir)) {
      std::error_code error;
      // This test follows links, so a link to a folder gets through to deletePath(), which removes
      // just the link.
      if (!entry.is_directory(error) || kept.count(normal(entry.path())) > 0) continue;
      try {
        deletePath(entry.path().string());
      } catch (const FileSystemError&) {
        // Left for the next clean-up; the other folders are still removed.
      }
    }
  }
}

std::optional<std::string> ComponentStore::verifiedNvidiaDir(
    std::vector<std::string>& problems) const {
  const std::optional<std::string> dir = nvidiaDir();
  if (!dir) return std::nullopt;
  try {
    requireStoreFolder(*dir);
  } catch (const FileSystemError&) {
    return std::nullopt;
  }
  return verifyNvidiaFolder(*dir, table_->pinsFor(platform_), problems);
}

bool ComponentStore::nvidiaPluginOnly() const {
  const NvidiaPins& pins = table_->pinsFor(platform_);
  // all_of is true for an empty list, so a platform without pins has to be ruled out first.
  return !pins.empty() && std::all_of(pins.begin(), pins.end(), [](const auto& pin) {
    return pin.first.find("onnxruntime_providers_cuda") != std::string::npos;
  });
}

std::vector<PackFile> filesForSteps(const std::vector<Step>& plan) {
  std::vector<PackFile> files;
  for (const Step& step : plan) {
    std::vector<PackFile> more = step.workload->files(step.variant);
    // Repeats do no harm to missing(), which skips a path it has already seen.
    files.insert(files.end(), more.begin(), more.end());
  }
  return files;
}

std::string formatBytes(int64_t bytes) {
  if (bytes < 1000000000) {
    // Rounds up in whole numbers: 1,500,001 bytes give 1 plus 1, "2 MB", and a single byte shows
    // as "1 MB" rather than "0 MB".
    const int64_t megabytes = bytes / 1000000 + (bytes % 1000000 > 0 ? 1 : 0);
    return std::to_string(megabytes) + " MB";
  }
  return pyFixed(static_cast<double>(bytes) / 1e9, 1) + " GB";
}

std::string ensureStorePack(const std::string& dataDir) {
  return ComponentStore::builtIn(dataDir).ensurePack();
}

void deletePath(const std::string& path) {
  std::error_code error;
  const fs::file_status status = fs::symlink_status(path, error);
  // An absent path may also set `error`, so the type decides whether this is a failure or simply
  // nothing to delete.
  if (error && status.type() != fs::file_type::not_found)
    throwFileSystemError("Cannot delete", path, error.value());
  if (status.type() == fs::file_type::not_found) return;
  // The status is that of the entry itself, so a link to a folder takes the other branch and its
  // target keeps its contents.
  if (fs::is_directory(status))
    fs::remove_all(path, error);
  else
    fs::remove(path, error);
  if (error) throwFileSystemError("Cannot delete", path, error.value());
}

}  // namespace zentrik
