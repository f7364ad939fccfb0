// One download job on a thread of its own, and a reader beside it that hands the job's messages
// to the UI thread one by one, in order: the job's command channel, (done, total) pairs, then
// DownloadFinished, after which both threads end. Nothing is shared with the job but the copied
// missing set and the two message queues.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "channels/ui_dispatcher.h"
#include "downloader.h"
#include "fetch_job.h"

namespace zentrik {

class DownloadRelay {
 public:
  // Receives each message on the UI thread.
  using Deliver = std::function<void(const DownloadMessage&)>;

  // Starts the job over `missing` for the built-in store of `dataDir`, fetching from `baseUrl`.
  DownloadRelay(UiDispatcher& ui, std::string dataDir, std::string baseUrl, MissingSet missing,
                FetcherSettings settings, Deliver deliver);
  // Stops the job if it still runs (as a cancel would) and waits for both threads; messages not
  // delivered yet are dropped. UI thread only.
  ~DownloadRelay();
  DownloadRelay(const DownloadRelay&) = delete;
  DownloadRelay& operator=(const DownloadRelay&) = delete;

 private:
  struct Shared;

  std::shared_ptr<Shared> shared_;
  std::shared_ptr<const bool> life_ = std::make_shared<const bool>(true);
  std::thread job_;
  std::thread reader_;
};

}  // namespace zentrik
