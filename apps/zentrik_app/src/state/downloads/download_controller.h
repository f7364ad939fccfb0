// The application's view of the components a run still needs (pack files and, with an NVIDIA
// GPU, the CUDA libraries) and their download. The plan preview tells it what is missing; the
// download panel shows its state and starts or stops the download; the run button asks it
// whether a run must be refused; the settings panel asks it to remove every downloaded file.
// Each download is one job on a thread of its own (DownloadRelay) that talks to the UI thread
// only by messages. UI thread only; at most one download runs at a time.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "downloader.h"
#include "state/base/observable.h"
#include "state/downloads/download_relay.h"
#include "state/downloads/download_state.h"

namespace zentrik {

class AppContainer;

class DownloadController {
 public:
  // "Not while a benchmark or download is running."
  static const char* const kRemoveRefusedText;
  // "Some files are in use. Close Zentrik and try again after a restart."
  static const char* const kFilesInUseText;

  // Downloads from componentsUrlFor(the build configuration) with the fetcher's default settings.
  explicit DownloadController(AppContainer& app);
  // Downloads with `settings` (the certificates to trust, pauses, the free-space probe).
  DownloadController(AppContainer& app, FetcherSettings settings);
  // Stops a download still running and waits for its threads.
  ~DownloadController();
  DownloadController(const DownloadController&) = delete;
  DownloadController& operator=(const DownloadController&) = delete;

  const DownloadState& get() const { return state_.get(); }
  // Read-only for everyone but the controller.
  Observable<DownloadState>& state() { return state_; }

  // The plan preview's missing set and restart flag. Ignored while a download runs; a restart
  // or a first set of missing files raises `prompt`, nothing missing resets the state.
  void planned(const std::optional<MissingSet>& missing, bool restart);

  // Asked when the user wants a run while idle: true (and `prompt` raised, the message kept)
  // unless the phase is none.
  bool blocksRun();

  // Starts a download of the state's missing set; nothing without a set, while a download runs
  // or while a run is in progress. Success re-plans through the run session's plan preview.
  void start();

  // Asks the running download to stop once its job has announced its command channel; before
  // that, and without a download, it does nothing.
  void stop();

  // Deletes the component store and writes the built-in pack manifest back, off the UI thread;
  // `onDone` gets none on success (the state reset and the plan preview started again) or the
  // text to show. Refused at once, deleting nothing, during a run or a download.
  void removeAll(std::function<void(std::optional<std::string>)> onDone);

 private:
  void received(const DownloadMessage& message);
  void finish(const std::optional<std::string>& failure);
  bool runInProgress() const;

  AppContainer& app_;
  FetcherSettings settings_;
  Observable<DownloadState> state_;
  // The download's messages and its command channel, while one runs.
  std::unique_ptr<DownloadRelay> relay_;
  std::shared_ptr<DownloadCommands> commands_;
  std::shared_ptr<const bool> life_ = std::make_shared<const bool>(true);
};

}  // namespace zentrik
