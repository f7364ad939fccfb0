// Moves component objects from the download server into the store: each object is downloaded
// into a partial file that survives interruptions and restarts, resumed with range requests,
// checked against its pinned digest, unpacked beside its target (gzip for a file, gzip and ustar
// for a folder), checked against the content's pin and only then renamed into place. A fetch
// runs three such downloads at once and stops all of them at the first failure or a cancel.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/build_config.h"
#include "base/errors.h"
#include "component_store.h"
#include "http.h"

namespace zentrik {

// A download failure; its text is what the download panel shows, unchanged.
class FetchFailure : public ZentrikError {
 public:
  using ZentrikError::ZentrikError;
  const char* className() const noexcept override { return "FetchFailure"; }
  std::string message() const { return what(); }
};

// Not enough room: a temporary data folder, too little free space, or a full disk.
class FetchNoSpace : public FetchFailure {
 public:
  using FetchFailure::FetchFailure;
  const char* className() const noexcept override { return "FetchNoSpace"; }
};

// What arrived or what the build lists cannot be used.
class FetchCorrupt : public FetchFailure {
 public:
  using FetchFailure::FetchFailure;
  const char* className() const noexcept override { return "FetchCorrupt"; }
};

// The server could not be reached often enough, or sent nothing.
class FetchNetworkError : public FetchFailure {
 public:
  using FetchFailure::FetchFailure;
  const char* className() const noexcept override { return "FetchNetworkError"; }
};

// The server no longer has the object (404).
class FetchGone : public FetchFailure {
 public:
  using FetchFailure::FetchFailure;
  const char* className() const noexcept override { return "FetchGone"; }
};

// The store lock is taken by a run or another download.
class FetchBusy : public FetchFailure {
 public:
  FetchBusy();
  const char* className() const noexcept override { return "FetchBusy"; }
};

// The user stopped the download, or another download of the same fetch failed.
class FetchCancelled : public FetchFailure {
 public:
  FetchCancelled();
  const char* className() const noexcept override { return "FetchCancelled"; }
};

// "A benchmark or another download is using the Zentrik files. Try again when it finishes."
extern const char* const kFetchBusyText;
// "Download stopped."
extern const char* const kFetchCancelledText;

// True for a file-system failure whose operating-system error is "no space left" (ENOSPC) or
// "quota exceeded" (EDQUOT).
bool isNoSpace(const std::exception& error);

// Bytes free for this user on the volume of a path, or none when unknown.
using FreeSpaceProbe = std::function<std::optional<int64_t>(const std::string& path)>;

struct FetcherSettings {
  // Consecutive failed or empty download cycles allowed; the next one ends the download. Also
  // the number of restarts (a 416, a 206 that does not continue the partial file), past the
  // first three of a download, after which the next one ends it.
  int idleLimit = 60;
  // The wait after a failed or empty cycle; a cancel or another download's failure ends it.
  std::chrono::milliseconds pause{std::chrono::seconds(2)};
  // The longest stretch without a byte moving in one request.
  std::chrono::milliseconds idleTimeout{std::chrono::seconds(30)};
  // The HTTP client of the fetch (CA certificates to trust instead of the system's).
  HttpClientOptions http;
  // Free space of the store's volume; empty: the calling thread's native helpers (none when the
  // library is not loaded, and then there is no free-space check).
  FreeSpaceProbe freeBytes;
};

// The components address of a build: the ZENTRIK_COMPONENTS_URL knob (development builds), else
// "<download server>/components".
std::string componentsUrlFor(const BuildConfig& config);

// Receives (bytes done, bytes in all).
using FetchProgress = std::function<void(int64_t done, int64_t total)>;
// Answers whether a file of the expected size is the right one.
using FetchVerify = std::function<bool(const std::string& path)>;

class ComponentFetcher {
 public:
  // Fetches objects from "<baseUrl>/<sha>.gz"; without a base URL, from this build's download
  // server. A base URL that the HTTP client would not fetch throws ArgumentError.
  ComponentFetcher(ComponentStore store, std::optional<std::string> baseUrl = std::nullopt,
                   FetcherSettings settings = {});
  ComponentFetcher(const ComponentFetcher&) = delete;
  ComponentFetcher& operator=(const ComponentFetcher&) = delete;

  const ComponentStore& store() const { return store_; }
  const std::string& baseUrl() const { return baseUrl_; }

  // Downloads and unpacks every object that `missing` lists, three at a time, reporting progress
  // as byte pairs. Refuses first a temporary data folder (FetchNoSpace), unlisted paths
  // (FetchCorrupt), store folders reached through a link (FileSystemError, here and for each
  // target's folder), a taken store lock (FetchBusy) and too little free space (FetchNoSpace).
  // The first failure of any download stops the others and is thrown; a cancel throws
  // FetchCancelled. Partial files stay for a later fetch.
  void fetch(const MissingSet& missing, const FetchProgress& onProgress);

  // Stops the fetch or file download in progress, from any thread: open requests are aborted
  // and pauses end; the downloads end with FetchCancelled. A cancelled fetcher stays cancelled.
  void cancel();
  bool cancelled() const { return cancelled_; }
  bool failed() const { return failed_; }

  // Downloads the file of `size` bytes at `url` to `path`, a file in a folder of the store, with
  // the resumable download (partial data stays at `path` itself); `verify` answers whether a file
  // of that size is right. No lock and no unpacking. A folder outside the store or one reached
  // through a link throws FileSystemError; an address the HTTP client does not fetch fails at
  // once with FetchNetworkError.
  void fetchFile(const std::string& url, int64_t size, const std::string& path,
                 const FetchVerify& verify, const FetchProgress& onProgress);

 private:
  // Downloads the object of one group (the files one object provides) and unpacks it to each.
  void one(const HttpClient& client, const std::vector<MissingFile>& group,
           const std::function<void(int64_t)>& onBytes);
  // Makes `partFile` hold exactly the object at `url`.
  void download(const HttpClient& client, const std::string& url, int64_t expectedSize,
                const FetchVerify& verify, const std::string& partFile, const std::string& label,
                const std::function<void(int64_t)>& onBytes);
  // Unpacks a verified object to `target` through "<target>.unpack".
  void unpack(const Component& component, const std::string& partPath, const std::string& target);

  bool stopping() const { return cancelled_ || failed_; }
  void throwIfStopping() const;
  // Waits the pause, or less when the fetch stops meanwhile.
  void pause();
  // Sets `failed` and wakes every pause.
  void markFailed();

  ComponentStore store_;
  std::string baseUrl_;
  FetcherSettings settings_;
  std::atomic<bool> cancelled_{false};
  std::atomic<bool> failed_{false};
  mutable std::mutex wakeMutex_;
  std::condition_variable wake_;
};

}  // namespace zentrik
