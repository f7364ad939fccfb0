#include "downloader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <filesystem>
#include <map>
#include <system_error>
#include <thread>

#include "base/atomic_write.h"
#include "file_lock.h"
#include "gzip_reader.h"
#include "helpers.h"
#include "suite/hashing.h"
#include "tar_reader.h"

namespace fs = std::filesystem;

namespace zentrik {

const char* const kFetchBusyText =
    "A benchmark or another download is using the Zentrik files. Try again when it finishes.";
const char* const kFetchCancelledText = "Download stopped.";

FetchBusy::FetchBusy() : FetchFailure(kFetchBusyText) {}
FetchCancelled::FetchCancelled() : FetchFailure(kFetchCancelledText) {}

namespace {

constexpr int kWorkers = 3;
// The first restarts of a download (a 416, or a 206 that does not continue the partial file)
// start the next cycle at once. Every further one waits the pause, and the download ends once
// the idle limit's worth of them has followed: counted over the whole download, so cycles that
// make progress in between cannot keep such a server looping.
constexpr int kFreeRestarts = 3;
// A Content-Range header longer than this is not one a download server sends.
constexpr size_t kMaxContentRange = 100;

std::string lastComponent(const std::string& path) { return fs::path(path).filename().string(); }

// The length of the partial file at `path`, or 0 when there is none. Anything there that is not
// a regular file (a link, a pipe, a device, a folder) is removed, unopened and unfollowed, so the
// download starts afresh and never writes through it.
int64_t partialLength(const std::string& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return 0;
    throwFileSystemError("Cannot stat file", path, errno);
  }
  if (S_ISREG(info.st_mode)) return static_cast<int64_t>(info.st_size);
  deletePath(path);
  return 0;
}

void removeFile(const std::string& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT)
    throwFileSystemError("Cannot delete file", path, errno);
}

void writeAll(int fd, std::string_view bytes, const std::string& path) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      throwFileSystemError("Cannot write file", path, errno);
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
}

// The file a download cycle or an unpack writes; closed when it ends, however it ends. It never
// follows a link at its name and never opens anything but a regular file.
class PartWriter {
 public:
  ~PartWriter() {
    if (fd_ >= 0) ::close(fd_);
  }
  // A new file at `path`, in place of whatever was there.
  void create(const std::string& path) {
    path_ = path;
    removeFile(path);
    fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd_ < 0) throwFileSystemError("Cannot open file", path, errno);
  }
  // The regular file at `path`, written at its end. The open does not wait on a pipe.
  void append(const std::string& path) {
    path_ = path;
    fd_ =
        ::open(path.c_str(), O_WRONLY | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd_ < 0) throwFileSystemError("Cannot open file", path, errno);
    struct stat info {};
    if (::fstat(fd_, &info) != 0) throwFileSystemError("Cannot stat file", path, errno);
    if (!S_ISREG(info.st_mode)) throwFileSystemError("Cannot open file", path, EINVAL);
    ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) & ~O_NONBLOCK);
  }
  void write(std::string_view bytes) { writeAll(fd_, bytes, path_); }
  void close() {
    if (fd_ < 0) return;
    const int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0) throwFileSystemError("Cannot close file", path_, errno);
  }

 private:
  int fd_ = -1;
  std::string path_;
};

// Where a download cycle's answer leads.
enum class CycleEnd {
  body,     // the body was written; progress decides what follows
  restart,  // the partial file is dropped; the next cycle starts afresh
};

// A run of ASCII digits as a number; none for anything else, or past the 64-bit range.
std::optional<int64_t> digitsValue(std::string_view text) {
  if (text.empty()) return std::nullopt;
  for (char c : text)
    if (c < '0' || c > '9') return std::nullopt;
  int64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// The first number of a Content-Range "bytes <first>-<last>/<length or *>", or none when the
// header is absent, too long or has any other form.
std::optional<int64_t> rangeStart(const std::optional<std::string>& header) {
  constexpr std::string_view kUnit = "bytes ";
  if (!header || header->size() > kMaxContentRange) return std::nullopt;
  std::string_view text = *header;
  if (!text.starts_with(kUnit)) return std::nullopt;
  text.remove_prefix(kUnit.size());
  const size_t dash = text.find('-');
  const size_t slash = text.find('/');
  if (dash == std::string_view::npos || slash == std::string_view::npos || slash < dash)
    return std::nullopt;
  const std::optional<int64_t> first = digitsValue(text.substr(0, dash));
  const std::string_view length = text.substr(slash + 1);
  if (!first || !digitsValue(text.substr(dash + 1, slash - dash - 1)) ||
      (length != "*" && !digitsValue(length)))
    return std::nullopt;
  return first;
}

}  // namespace

bool isNoSpace(const std::exception& error) {
  int code = 0;
  if (const auto* fsError = dynamic_cast<const FileSystemError*>(&error)) code = fsError->osError();
  else if (const auto* sysError = dynamic_cast<const std::system_error*>(&error))
    code = sysError->code().category() == std::generic_category() ||
                   sysError->code().category() == std::system_category()
               ? sysError->code().value()
               : 0;
  return code == ENOSPC || code == EDQUOT;
}

std::string componentsUrlFor(const BuildConfig& config) {
  if (auto knob = config.knob("ZENTRIK_COMPONENTS_URL")) return *knob;
  return downloadServerUrl() + "/components";
}

ComponentFetcher::ComponentFetcher(ComponentStore store, std::optional<std::string> baseUrl,
                                   FetcherSettings settings)
    : store_(std::move(store)),
      baseUrl_(baseUrl.value_or(downloadServerUrl() + "/components")),
      settings_(std::move(settings)) {
  while (!baseUrl_.empty() && baseUrl_.back() == '/') baseUrl_.pop_back();
  if (!isAllowedUrl(baseUrl_ + "/"))
    throw ArgumentError("baseUrl", "not an address the download client fetches", baseUrl_);
}

void ComponentFetcher::cancel() {
  {
    std::lock_guard lock(wakeMutex_);
    cancelled_ = true;
  }
  wake_.notify_all();
}

void ComponentFetcher::markFailed() {
  {
    std::lock_guard lock(wakeMutex_);
    failed_ = true;
  }
  wake_.notify_all();
}

void ComponentFetcher::throwIfStopping() const {
  if (stopping()) throw FetchCancelled();
}

void ComponentFetcher::pause() {
  std::unique_lock lock(wakeMutex_);
  wake_.wait_for(lock, settings_.pause, [&] { return stopping(); });
}

void ComponentFetcher::download(const HttpClient& client, const std::string& url,
                                int64_t expectedSize, const FetchVerify& verify,
                                const std::string& partFile, const std::string& label,
                                const std::function<void(int64_t)>& onBytes) {
  int badFiles = 0;
  int idle = 0;
  int restarts = 0;  // 416 answers and 206 answers that did not continue the file, in all
  std::optional<std::string> etag;

  // A failed or empty cycle: counted, and past the limit the end of the download.
  auto countIdle = [&](const std::string& endText) {
    if (++idle > settings_.idleLimit) throw FetchNetworkError(endText);
    pause();
  };
  // The partial file is dropped and the next cycle starts from the beginning: at once for the
  // first few, after the pause for the rest, and past the limit the download ends.
  auto restart = [&](const std::string& why) {
    removeFile(partFile);
    if (++restarts <= kFreeRestarts) return;
    if (restarts > kFreeRestarts + settings_.idleLimit) throw FetchNetworkError(label + ": " + why);
    pause();
  };

  for (;;) {
    throwIfStopping();
    int64_t have = partialLength(partFile);
    if (have == expectedSize && verify(partFile)) return;
    if (have >= expectedSize) {
      removeFile(partFile);
      if (++badFiles > 3) throw FetchCorrupt(label + ": the download did not match its hash.");
      have = 0;
    }

    HttpRequest request;
    request.url = url;
    request.idleTimeout = settings_.idleTimeout;
    request.headers.emplace_back("accept-encoding", "identity");
    if (have > 0) {
      request.headers.emplace_back("range", "bytes=" + std::to_string(have) + "-");
      if (etag) request.headers.emplace_back("if-range", *etag);
    }

    PartWriter part;
    int64_t written = 0;
    CycleEnd end = CycleEnd::body;
    std::string restartWhy;
    std::optional<std::string> statusError;
    bool discard = false;

    HttpReceiver receiver;
    receiver.onHead = [&](const HttpHead& head) {
      // Ending the transfer here discards the rest of the body.
      if (head.status == 404)
        throw FetchGone(label + " is no longer available. Download the current version of Zentrik.");
      if (auto encoding = head.header("content-encoding"); encoding && *encoding != "identity")
        throw FetchCorrupt(label + ": the server re-encoded the download.");
      if (auto tag = head.header("etag")) etag = *tag;
      if (head.status == 200) {
        part.create(partFile);
        written = 0;
      } else if (head.status == 206) {
        const auto start = rangeStart(head.header("content-range"));
        if (have > 0 && start && *start == have) {
          part.append(partFile);
          written = have;
        } else {
          discard = true;
          end = CycleEnd::restart;
          restartWhy = "HTTP 206 did not continue the download";
        }
      } else if (head.status == 416 && have > 0) {
        discard = true;
        end = CycleEnd::restart;
        restartWhy = "HTTP 416";
      } else {
        discard = true;
        statusError = "HTTP " + std::to_string(head.status);
      }
    };
    receiver.onBody = [&](std::string_view piece) {
      if (discard) return false;
      throwIfStopping();
      part.write(piece);
      written += static_cast<int64_t>(piece.size());
      onBytes(std::min(written, expectedSize));
      // A body that runs past the object's size is not the object: end the cycle here, so the
      // next one drops the file as a wrong copy instead of filling the disk.
      return written <= expectedSize;
    };
    receiver.shouldAbort = [&] { return stopping(); };

    try {
      client.stream(request, receiver);
      part.close();
      if (statusError) throw HttpError(HttpFailure::network, *statusError);
      if (end == CycleEnd::restart) {
        restart(restartWhy);
        continue;
      }
      if (written > have) {
        idle = 0;
      } else {
        countIdle(label + ": the server sent nothing");
      }
    } catch (const FetchFailure&) {
      throw;
    } catch (const FileSystemError& error) {
      if (isNoSpace(error)) throw FetchNoSpace("The disk filled up during the download.");
      throw;
    } catch (const HttpError& error) {
      // An address the client does not fetch stays one: no retry can help.
      if (error.failure() == HttpFailure::refused)
        throw FetchNetworkError(label + ": " + error.what());
      if (stopping()) throw FetchCancelled();
      // A cycle cut short after new bytes (a dropped connection, the request's total time
      // limit on a slow line) is progress: the next one resumes at once. Progress is bounded by
      // the object's size, so this cannot go on for ever.
      if (written > have) {
        idle = 0;
        continue;
      }
      countIdle(label + ": " + error.what());
    }
  }
}

void ComponentFetcher::unpack(const Component& component, const std::string& partPath,
                              const std::string& target) {
  const std::string name = lastComponent(target);
  const std::string tmp = target + ".unpack";
  const std::string folder = fs::path(target).parent_path().string();
  try {
    store_.requireStoreFolder(folder);
    std::error_code error;
    fs::create_directories(folder, error);
    if (error) throwFileSystemError("Creation failed", folder, error.value());
    deletePath(tmp);
    try {
      // Unpacking stops as soon as the output passes the size the table lists: what would come
      // after cannot be the content of the pin.
      if (component.kind == "tar") {
        TarReader::extractGz(partPath, tmp, component.size);
      } else {
        PartWriter out;
        out.create(tmp);
        int64_t unpacked = 0;
        try {
          readGzip(partPath, [&](std::string_view bytes) {
            unpacked += static_cast<int64_t>(bytes.size());
            if (unpacked > component.size) throw UnpackTooLarge("past the listed size");
            out.write(bytes);
          });
        } catch (const GzipFormatError& format) {
          throw FetchCorrupt(name + ": " + format.what());
        }
        out.close();
      }
      if (sha256Path(tmp) != component.sha)
        throw FetchCorrupt(name + ": the unpacked file did not match its pin.");
      deletePath(target);
      if (::rename(tmp.c_str(), target.c_str()) != 0)
        throwFileSystemError("Cannot rename", tmp, errno);
    } catch (...) {
      try {
        deletePath(tmp);
      } catch (const std::exception&) {
        // The first failure is the one to report.
      }
      throw;
    }
  } catch (const FetchFailure&) {
    throw;
  } catch (const UnpackTooLarge&) {
    throw FetchCorrupt(name + ": the unpacked file did not match its pin.");
  } catch (const std::exception& error) {
    if (isNoSpace(error)) throw FetchNoSpace("The disk filled up while unpacking.");
    throw;
  }
}

void ComponentFetcher::one(const HttpClient& client, const std::vector<MissingFile>& group,
                           const std::function<void(int64_t)>& onBytes) {
  const Component& component = group.front().component;
  const std::string part = store_.downloadsDir() + "/" + component.gzSha + ".part";
  const std::string label = lastComponent(group.front().path);
  download(client, baseUrl_ + "/" + component.objectName(), component.gzSize,
           [&](const std::string& path) { return sha256File(path) == component.gzSha; }, part,
           label, onBytes);
  onBytes(component.gzSize);
  for (const MissingFile& entry : group) {
    try {
      unpack(component, part, entry.path);
    } catch (const FetchCorrupt&) {
      removeFile(part);
      throw;
    }
  }
  removeFile(part);
}

void ComponentFetcher::fetch(const MissingSet& missing, const FetchProgress& onProgress) {
  if (store_.isEphemeral())
    throw FetchNoSpace(
        "Zentrik has no writable folder of its own here, so it would download everything again on "
        "each run.");
  if (!missing.unlisted.empty()) {
    std::string text = "This build lists no download for: ";
    for (size_t i = 0; i < missing.unlisted.size(); ++i)
      text += (i ? ", " : "") + missing.unlisted[i];
    throw FetchCorrupt(text);
  }
  // Nothing the fetch writes may land outside the store through a linked folder.
  store_.requireStoreFolder(store_.downloadsDir());
  std::optional<StoreLock> lock = StoreLock::tryAcquire(store_.lockPath());
  if (!lock) throw FetchBusy();
  // Declared after the lock, so the client goes (closing its connections) before the lock does.
  HttpClient client(settings_.http);

  std::error_code error;
  fs::create_directories(store_.downloadsDir(), error);
  if (error) throwFileSystemError("Creation failed", store_.downloadsDir(), error.value());

  std::optional<int64_t> free;
  if (settings_.freeBytes) {
    free = settings_.freeBytes(store_.root());
  } else if (const NativeHelpers* helpers = NativeHelpers::instance()) {
    free = helpers->freeBytes(store_.root());
  }
  const int64_t needed = missing.neededBytes();
  if (free && *free < needed)
    throw FetchNoSpace("Needs " + formatBytes(needed) + " free; " + formatBytes(*free) + " available.");

  // One group per object, in the order of first appearance; workers take from the end.
  std::vector<std::vector<MissingFile>> queue;
  std::map<std::string, size_t> groupOf;
  std::map<std::string, int64_t> progress;
  for (const MissingFile& file : missing.files) {
    auto [it, added] = groupOf.emplace(file.component.gzSha, queue.size());
    if (added) queue.emplace_back();
    queue[it->second].push_back(file);
    progress[file.component.gzSha] = 0;
  }
  const int64_t total = missing.downloadBytes();
  std::mutex mutex;  // guards queue, progress and firstFailure
  std::exception_ptr firstFailure;

  auto worker = [&] {
    for (;;) {
      std::vector<MissingFile> group;
      {
        std::lock_guard guard(mutex);
        if (queue.empty() || stopping()) return;
        group = std::move(queue.back());
        queue.pop_back();
      }
      const std::string gzSha = group.front().component.gzSha;
      try {
        one(client, group, [&](int64_t n) {
          std::lock_guard guard(mutex);
          progress[gzSha] = n;
          int64_t done = 0;
          for (const auto& [sha, bytes] : progress) done += bytes;
          if (onProgress) onProgress(done, total);
        });
      } catch (...) {
        {
          std::lock_guard guard(mutex);
          if (!firstFailure && !failed_) firstFailure = std::current_exception();
        }
        markFailed();
        return;
      }
    }
  };
  std::vector<std::thread> workers;
  for (int i = 0; i < kWorkers; ++i) workers.emplace_back(worker);
  for (std::thread& thread : workers) thread.join();

  if (firstFailure) std::rethrow_exception(firstFailure);
  if (cancelled_) throw FetchCancelled();
}

void ComponentFetcher::fetchFile(const std::string& url, int64_t size, const std::string& path,
                                 const FetchVerify& verify, const FetchProgress& onProgress) {
  HttpClient client(settings_.http);
  const std::string folder = fs::path(path).parent_path().string();
  store_.requireStoreFolder(folder);
  std::error_code error;
  fs::create_directories(folder, error);
  if (error) throwFileSystemError("Creation failed", folder, error.value());
  download(client, url, size, verify, path, lastComponent(path), [&](int64_t n) {
    if (onProgress) onProgress(n, size);
  });
}

}  // namespace zentrik
