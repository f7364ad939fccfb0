/*
 * Checks the files behind a list of workload and variant pairs against their expected digests and
 * sums the result up in one JSON map. Each file ends as missing, changed, without a digest or
 * matching, and the manifest's own digest is compared with the pin for the suite's version. The
 * background form runs the same check on another thread over values it owns.
 */
#include "suite/verify.h"

#include <cerrno>
#include <filesystem>
#include <set>

#include <sys/stat.h>

#include "base/atomic_write.h"
#include "suite/hashing.h"

namespace zentrik {
namespace {

// The status of what is at `path` (links followed); false when nothing is there.
bool statPath(const std::string& path, struct stat& st) {
  if (::stat(path.c_str(), &st) == 0) return true;
  // ENOTDIR means a parent in the path is a plain file, so nothing can exist below it; other
  // errors, such as denied access, throw instead of passing as "missing".
  if (errno == ENOENT || errno == ENOTDIR) return false;
  throwFileSystemError("Cannot stat", path, errno);
}

std::string relativeToPack(const std::string& path, const std::string& packDir) {
  namespace fs = std::filesystem;
  fs::path rel =
      fs::path(path).lexically_normal().lexically_relative(fs::path(packDir).lexically_normal());
  return rel.empty() ? path : rel.string();
}

Json mismatch(const std::string& path, const char* why) {
  Json out = Json::object();
  out["path"] = path;
  out["why"] = why;
  return out;
}

}  // namespace

Json verifyFiles(const Suite& suite, const std::vector<std::pair<WorkloadRef, Variant>>& pairs,
                 const ManifestPins& pins) {
  std::set<std::string> seen;
  Json mismatched = Json::array();
  Json unhashed = Json::array();
  for (const auto& [workload, variant] : pairs) {
    for (const PackFile& file : workload->files(variant)) {
      // Pairs often share inputs and references; the failed insert skips a path already handled,
      // so it is hashed and reported once.
      if (file.path.empty() || !seen.insert(file.path).second) continue;
      struct stat st;
      if (!statPath(file.path, st)) {
        mismatched.push_back(mismatch(file.path, "missing"));
      } else if (file.sha256 && !file.sha256->empty()) {
        const std::string actual =
            S_ISDIR(st.st_mode) ? sha256Dir(file.path) : sha256File(file.path);
        if (actual != *file.sha256) mismatched.push_back(mismatch(file.path, "hash mismatch"));
      } else {
        unhashed.push_back(relativeToPack(file.path, suite.dir));
      }
    }
  }
  const std::optional<std::string> pin = pins(suite.version);
  const char* manifest = !pin ? "not pinned" : *pin == suite.manifestSha256 ? "pinned" : "modified";
  // A pinned manifest is not enough: one file without a digest, or no files at all, keeps this
  // false.
  const bool verified =
      std::string(manifest) == "pinned" && mismatched.empty() && unhashed.empty() && !seen.empty();
  Json out = Json::object();
  out["verified"] = verified;
  out["manifest"] = manifest;
  out["manifest_sha256"] = suite.manifestSha256;
  out["files_checked"] = seen.size();
  out["mismatched"] = std::move(mismatched);
  out["unhashed"] = std::move(unhashed);
  return out;
}

std::future<Json> verifyFilesInBackground(Suite suite,
                                          std::vector<std::pair<WorkloadRef, Variant>> pairs,
                                          ManifestPins pins) {
  // The launch policy forces a real thread instead of deferring the work to get(). Destroying the
  // returned future waits for that thread, so the caller must keep it to avoid blocking.
  return std::async(std::launch::async,
                    [suite = std::move(suite), pairs = std::move(pairs), pins = std::move(pins)] {
                      return verifyFiles(suite, pairs, pins);
                    });
}

}  // namespace zentrik
