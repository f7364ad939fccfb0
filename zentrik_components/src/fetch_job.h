// The download job: fills a data folder's store with what a missing set lists, on the download
// controller's thread, and shares nothing with the application but messages. Its first message
// is its command channel (any message there stops the download), then come (done, total) byte
// pairs, then one final message: success, or the text the download panel shows.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "base/message_queue.h"
#include "component_store.h"
#include "downloader.h"

namespace zentrik {

// The job's command channel; the controller's stop sends "cancel" (any text stops it).
using DownloadCommands = MessageQueue<std::string>;

struct DownloadProgress {
  int64_t done = 0;
  int64_t total = 0;
  bool operator==(const DownloadProgress&) const = default;
};

// The job's last message: no failure is success.
struct DownloadFinished {
  std::optional<std::string> failure;
  bool operator==(const DownloadFinished&) const = default;
};

using DownloadMessage =
    std::variant<std::shared_ptr<DownloadCommands>, DownloadProgress, DownloadFinished>;
using DownloadReplies = MessageQueue<DownloadMessage>;

// Runs one download job to its end on the calling thread: a fetcher for the built-in store of
// `dataDir` fetches `missing` from `baseUrl`; on success the store's old versions are removed
// before the final message. A download failure sends its text; any other failure "The download
// failed: <text>". Free space is asked of this thread's native helpers unless `settings` says
// otherwise.
void runDownloadJob(const std::string& dataDir, const std::string& baseUrl, MissingSet missing,
                    const std::shared_ptr<DownloadReplies>& reply, FetcherSettings settings = {});

}  // namespace zentrik
