/*
 * Picks the folders for data, runtime files and workloads by going through candidates in a fixed
 * order. A data folder counts only once a file has really been made and removed in it, and a new
 * temporary folder is the last resort. Workloads come from the knob, else from the store pack in a
 * slim build, else from the first bundled folder that holds a manifest.
 */
#include "paths.h"

#include <cerrno>
#include <cstdlib>
#include <filesystem>

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/atomic_write.h"
#include "suite/slim_policy.h"

namespace fs = std::filesystem;

namespace zentrik {
namespace {

// A variable set to nothing counts as unset, so callers may look at the first character of the
// value.
std::optional<std::string> environmentValue(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::string(value);
}

std::optional<std::string> passwordHome() {
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf gives -1 when the system names no limit; 16384 bytes then serve.
  std::string buffer(size > 0 ? static_cast<size_t>(size) : 16384, '\0');
  struct passwd entry {};
  struct passwd* found = nullptr;
  // A user without an entry is no error to getpwuid_r: it returns 0 and leaves `found` null, so
  // both are tested.
  if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr ||
      found->pw_dir == nullptr || *found->pw_dir == '\0')
    return std::nullopt;
  return std::string(found->pw_dir);
}

// Creates the probe file and gives its path, or none. The name is predictable and the folder may
// be shared, so the file is made exclusively and never through a planted link.
std::optional<std::string> createProbe(const std::string& dir) {
  const std::string name = dir + "/.zentrik_write_test_" + std::to_string(getpid());
  int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd >= 0) {
    ::close(fd);
    return name;
  }
  // Only a taken name is worth a second try, such as a file left by an earlier process with the
  // same number; mkstemp then finds a free one.
  if (errno != EEXIST) return std::nullopt;
  std::string unique = name + "_XXXXXX";
  fd = mkstemp(unique.data());
  if (fd < 0) return std::nullopt;
  ::close(fd);
  return unique;
}

}  // namespace

// Creates the folder when it is missing and leaves it there, even if the probe then fails.
bool isWritable(const std::string& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec || !fs::is_directory(dir, ec)) return false;
  auto probe = createProbe(dir);
  return probe && ::unlink(probe->c_str()) == 0;
}

std::string home() {
  if (auto value = environmentValue("HOME")) return *value;
  if (auto value = passwordHome()) return *value;
  return ".";
}

std::string userDataDir() {
  auto xdg = environmentValue("XDG_DATA_HOME");
  // A relative path is passed over, as it would change with the working directory.
  if (xdg && xdg->front() == '/') return (fs::path(*xdg) / "Zentrik").string();
  return (fs::path(home()) / ".local" / "share" / "Zentrik").string();
}

std::string temporaryDir() {
  std::error_code ec;
  const fs::path temp = fs::temp_directory_path(ec);
  return ec ? "/tmp" : temp.string();
}

std::string runtimeDir() {
  auto runtime = environmentValue("XDG_RUNTIME_DIR");
  if (runtime && runtime->front() == '/') return *runtime;
  return temporaryDir();
}

std::string makeTemporaryDataDir() {
  // mkdtemp puts the real name in place of the X's, so the string itself becomes the result.
  std::string pattern = (fs::path(temporaryDir()) / "zentrik_XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr)
    throwFileSystemError("Creation of temporary directory failed", pattern, errno);
  return pattern;
}

std::string resolveDataDir(const BuildConfig& config) {
  std::vector<std::string> candidates;
  if (auto knob = config.knob("ZENTRIK_DATA")) candidates.push_back(*knob);
  candidates.push_back(userDataDir());
  // A knob folder that cannot be written is skipped without an error, and the user's folder is
  // tried next.
  for (const std::string& candidate : candidates)
    if (isWritable(candidate)) return candidate;
  return makeTemporaryDataDir();
}

std::optional<std::string> resolveWorkloadsDir(const BuildConfig& config, const std::string& dataDir,
                                               const EnsureStorePack& ensureStorePack,
                                               const std::string& executable) {
  // Taken as it stands, with no look for a manifest.
  if (auto knob = config.knob("ZENTRIK_WORKLOADS")) return *knob;
  if (isSlimBuild(config)) return ensureStorePack(dataDir);
  for (const std::string& candidate : bundledWorkloadCandidates(executable)) {
    std::error_code ec;
    if (fs::is_regular_file(fs::path(candidate) / "manifest.json", ec)) return candidate;
  }
  return std::nullopt;
}

// For /opt/app/bin/run these are /opt/app/Resources/workloads, /opt/app/bin/workloads and
// /opt/app/share/zentrik/workloads, in order of preference.
std::vector<std::string> bundledWorkloadCandidates(const std::string& executable) {
  const fs::path dir = fs::path(executable).parent_path();
  return {(dir / ".." / "Resources" / "workloads").lexically_normal().string(),
          (dir / "workloads").string(),
          (dir / ".." / "share" / "zentrik" / "workloads").lexically_normal().string()};
}

}  // namespace zentrik
