#include "state/downloads/download_relay.h"

#include <mutex>
#include <utility>

namespace zentrik {

// What the reader and the relay's owner both touch: the job's command channel once the reader
// has seen it, and whether the owner has let the job go.
struct DownloadRelay::Shared {
  std::shared_ptr<DownloadReplies> replies = std::make_shared<DownloadReplies>();
  std::mutex mutex;
  std::shared_ptr<DownloadCommands> commands;
  bool abandoned = false;
};

DownloadRelay::DownloadRelay(UiDispatcher& ui, std::string dataDir, std::string baseUrl,
                             MissingSet missing, FetcherSettings settings, Deliver deliver)
    : shared_(std::make_shared<Shared>()) {
  job_ = std::thread([dataDir = std::move(dataDir), baseUrl = std::move(baseUrl),
                      missing = std::move(missing), settings = std::move(settings),
                      replies = shared_->replies]() mutable {
    runDownloadJob(dataDir, baseUrl, std::move(missing), replies, std::move(settings));
  });
  reader_ = std::thread([&ui, shared = shared_, life = std::weak_ptr<const bool>(life_),
                         deliver = std::move(deliver)] {
    // The job always ends with DownloadFinished, also after a failure of its own.
    while (std::optional<DownloadMessage> message = shared->replies->pop()) {
      if (auto* commands = std::get_if<std::shared_ptr<DownloadCommands>>(&*message)) {
        std::lock_guard lock(shared->mutex);
        shared->commands = *commands;
        if (shared->abandoned) shared->commands->push("cancel");
      }
      const bool last = std::holds_alternative<DownloadFinished>(*message);
      ui.post([life, deliver, message = std::move(*message)] {
        if (!life.expired()) deliver(message);
      });
      if (last) break;
    }
  });
}

DownloadRelay::~DownloadRelay() {
  life_.reset();
  {
    std::lock_guard lock(shared_->mutex);
    shared_->abandoned = true;
    if (shared_->commands) shared_->commands->push("cancel");
  }
  job_.join();
  reader_.join();
}

}  // namespace zentrik
