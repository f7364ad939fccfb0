/*
 * Runs the fetch on the calling thread while a listener thread waits on the command channel, and
 * turns a caught exception into the final message's text.
 */
#include "fetch_job.h"

#include <thread>

namespace zentrik {

void runDownloadJob(const std::string& dataDir, const std::string& baseUrl, MissingSet missing,
                    const std::shared_ptr<DownloadReplies>& reply, FetcherSettings settings) {
  auto commands = std::make_shared<DownloadCommands>();
  reply->push(commands);
  std::optional<std::string> failure;
  try {
    ComponentFetcher fetcher(ComponentStore::builtIn(dataDir), baseUrl, std::move(settings));
    // Any command stops the fetch; closing the channel ends the listener.
    std::thread listener([&] {
      if (commands->pop()) fetcher.cancel();
    });
    try {
      fetcher.fetch(missing, [&](int64_t done, int64_t total) {
        reply->push(DownloadProgress{done, total});
      });
    } catch (...) {
      // Destroying a joinable std::thread terminates the process, so the listener is ended and
      // joined before the exception leaves this scope.
      commands->close();
      listener.join();
      throw;
    }
    commands->close();
    listener.join();
    fetcher.store().removeOldVersions();
  } catch (const FetchFailure& error) {
    failure = error.message();
  } catch (const std::exception& error) {
    failure = std::string("The download failed: ") + error.what();
  }
  // Matters when building the fetcher throws, for example on a refused base URL: no listener
  // existed then, and the channel is still open.
  commands->close();
  reply->push(DownloadFinished{failure});
}

}  // namespace zentrik
