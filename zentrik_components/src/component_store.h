// The content-addressed component store under <data>/store: the pack folder of the built-in
// manifest, the NVIDIA folder of the platform's pins, partial downloads and the store lock. It
// works out what a plan still lacks, reuses files of an older pack folder, installs the built-in
// manifest and removes old versions.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/errors.h"
#include "component_table.h"
#include "run/step.h"
#include "suite/suite.h"

namespace zentrik {

// A path that must exist and the object that provides it.
struct MissingFile {
  std::string path;
  Component component;
};

// What a plan lacks.
struct MissingSet {
  std::vector<MissingFile> files;     // pack files in plan order, then NVIDIA files
  std::vector<std::string> unlisted;  // missing paths that no row provides
  bool nvidiaMissing = false;         // a pinned NVIDIA file is among `files`

  bool isEmpty() const { return files.empty() && unlisted.empty(); }
  // The unpacked sizes of `files`; an object that provides two paths counts twice.
  int64_t unpackedBytes() const;
  // The compressed sizes of the distinct objects of `files`.
  int64_t downloadBytes() const;
  // The largest compressed size, plus unpackedBytes(), plus 1 GiB of headroom.
  int64_t neededBytes() const;
};

// A run needs component files that have not been downloaded. Text form "<count> files this run
// needs have not been downloaded".
class MissingComponents : public ZentrikError {
 public:
  explicit MissingComponents(int64_t count);
  const char* className() const noexcept override { return "MissingComponents"; }
  // The number of distinct missing paths.
  int64_t count() const noexcept { return count_; }

 private:
  int64_t count_;
};

class ComponentStore {
 public:
  ComponentStore(std::string dataDir, std::shared_ptr<const ComponentTable> table,
                 std::string platform);
  // The store of `dataDir` with the built-in table and this build's platform.
  static ComponentStore builtIn(const std::string& dataDir);

  const std::string& dataDir() const { return dataDir_; }
  const ComponentTable& table() const { return *table_; }
  const std::string& platform() const { return platform_; }

  std::string root() const;        // <data>/store
  std::string packsDir() const;    // <root>/packs
  std::string packDir() const;     // <packsDir>/<first 16 digits of manifestSha>
  std::string nvidiaRoot() const;  // <root>/nvidia
  // <nvidiaRoot>/<first 16 digits of the platform's nvidiaListSha>; none without pins.
  std::optional<std::string> nvidiaDir() const;
  std::string downloadsDir() const;  // <root>/downloads
  std::string lockPath() const;      // <root>/lock

  // Refuses, with FileSystemError, a folder to write in that is not `root` or a folder below it,
  // or that has a link in place of any folder from `root` down to it (both included): what the
  // store writes never lands outside the store. Folders not made yet pass; they are made as real
  // folders.
  void requireStoreFolder(const std::string& dir) const;

  // True when the data folder is the temporary one made when no data folder is writable: it
  // lies inside the system's temporary folder and its name begins with "zentrik_".
  bool isEphemeral() const;

  // The files of `files` that are missing (each path once; anything at a path, links followed,
  // counts as present), after reusing an older pack folder's copy with the same digest (never
  // one reached through a link, nor into a folder reached through one). With
  // `wantNvidia`, the platform's pinned NVIDIA files that are missing too. A refused existence
  // test throws FileSystemError.
  MissingSet missing(const std::vector<PackFile>& files, bool wantNvidia) const;

  // Makes sure <packDir>/manifest.json holds exactly the table's manifest bytes, writing it
  // atomically only when it does not, and returns packDir. Write failures, and a pack folder
  // reached through a link (requireStoreFolder), throw FileSystemError.
  std::string ensurePack() const;

  // Deletes <data>/store with everything under it (a link is removed, never followed). The first
  // failure throws FileSystemError; what was deleted stays deleted.
  void removeAll() const;

  // Deletes every folder under packsDir and nvidiaRoot except the current pack and NVIDIA
  // folders. An entry that links to a folder loses the link only, and a packsDir or nvidiaRoot
  // reached through a link is left alone, so nothing outside the store is touched; files are left
  // alone; a folder that cannot be deleted is skipped. Never fails.
  void removeOldVersions() const;

  // nvidiaDir when every pinned file is there and matches its pin (verifyNvidiaFolder), else
  // none; a file that does not match is deleted and noted once in `problems`. A folder reached
  // through a link gives none at once: nothing outside the store is hashed or deleted.
  std::optional<std::string> verifiedNvidiaDir(std::vector<std::string>& problems) const;

  // True when the platform pins files and every one of them is ONNX Runtime's CUDA provider.
  bool nvidiaPluginOnly() const;

 private:
  // Moves an older pack folder's copy of the pack file `path` with content `digest` into place.
  bool carryOver(const std::string& path, const std::string& digest) const;

  std::string dataDir_;
  std::shared_ptr<const ComponentTable> table_;
  std::string platform_;
};

// The files of every step of a plan, step by step (Workload::files); repeats are kept.
std::vector<PackFile> filesForSteps(const std::vector<Step>& plan);

// The size text of the download and update panels: below 1,000,000,000 bytes the ceiling of
// megabytes ("0 MB", "1 MB", "1000 MB"), from there gigabytes with one decimal ("1.0 GB").
std::string formatBytes(int64_t bytes);

// The slim step of the workload-folder resolution: the built-in store of `dataDir` with its pack
// folder made ready (ensurePack).
std::string ensureStorePack(const std::string& dataDir);

// Removes a folder with its contents, or a file or link, never following a link; nothing when
// nothing is there. Failures throw FileSystemError.
void deletePath(const std::string& path);

}  // namespace zentrik
