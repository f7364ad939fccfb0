// Where the application keeps its data and where its workload pack is, decided once at start-up
// before anything reads or writes the application's files.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/build_config.h"

namespace zentrik {

// The data folder: the first writable of the ZENTRIK_DATA knob (development builds only) and
// userDataDir(); when neither is, a new temporary data folder. Throws FileSystemError only when
// even the temporary folder cannot be made.
std::string resolveDataDir(const BuildConfig& config);

// Whether the application can keep files in `dir`: the folder is created with its missing parents
// (and left in place either way), and an empty probe file can be created in it and deleted again.
// The probe file ".zentrik_write_test_<pid>" is created exclusively, never through a link, with
// mode 0600; when that name is taken, a unique ".zentrik_write_test_<pid>_XXXXXX" is made instead.
// Only the file the probe made is deleted.
bool isWritable(const std::string& dir);

// $XDG_DATA_HOME/Zentrik when that variable holds an absolute path, else
// <home>/.local/share/Zentrik.
std::string userDataDir();

// The user's home folder: $HOME when set, else the password database's entry of this user, else
// ".".
std::string home();

// The system's temporary folder: $TMPDIR when it names a folder, else "/tmp".
std::string temporaryDir();

// The user's runtime folder: $XDG_RUNTIME_DIR when it holds an absolute path, else
// temporaryDir().
std::string runtimeDir();

// A new folder "<temporaryDir()>/zentrik_XXXXXX" of mode 0700, never an existing one.
// Throws FileSystemError when it cannot be made.
std::string makeTemporaryDataDir();

// Makes sure the component store of `dataDir` holds the built-in pack's manifest and gives the
// pack folder (the component store supplies it).
using EnsureStorePack = std::function<std::string(const std::string& dataDir)>;

// The workload pack folder: the ZENTRIK_WORKLOADS knob unchecked (development builds only); in
// a slim build the component store's pack folder from `ensureStorePack` (whose failure reaches
// the caller); otherwise the first of bundledWorkloadCandidates(executable) holding a
// manifest.json, or none.
std::optional<std::string> resolveWorkloadsDir(const BuildConfig& config, const std::string& dataDir,
                                               const EnsureStorePack& ensureStorePack,
                                               const std::string& executable);

// The pack folders beside the executable, in order: <exe dir>/../Resources/workloads,
// <exe dir>/workloads and <exe dir>/../share/zentrik/workloads, the first and last normalised.
std::vector<std::string> bundledWorkloadCandidates(const std::string& executable);

}  // namespace zentrik
