/*
 * Moves one DownloadState through its phases as plan previews, user requests and relay messages
 * arrive on the UI thread. The missing set recorded by planned is what start hands to a new
 * DownloadRelay; received then turns the relay's messages into state, and finish handles the last
 * one. While the phase is downloading, planned, start and removeAll leave the state alone. A
 * successful download or removal starts the plan preview again.
 */
#include "state/downloads/download_controller.h"

#include <utility>

#include "file_lock.h"
#include "state/host/app_container.h"
#include "state/run/run_controller.h"
#include "state/run/run_session.h"

namespace zentrik {

DownloadController& AppContainer::downloads() {
  return holder<DownloadController>();
}

const char* const DownloadController::kRemoveRefusedText =
    "Not while a benchmark or download is running.";
const char* const DownloadController::kFilesInUseText =
    "Some files are in use. Close Zentrik and try again after a restart.";

DownloadController::DownloadController(AppContainer& app)
    : DownloadController(app, FetcherSettings{}) {}

DownloadController::DownloadController(AppContainer& app, FetcherSettings settings)
    : app_(app), settings_(std::move(settings)) {}

DownloadController::~DownloadController() = default;

bool DownloadController::runInProgress() const {
  return isActive(app_.runController().state().phase);
}

void DownloadController::planned(const std::optional<MissingSet>& missing, bool restart) {
  const DownloadState& now = get();
  if (now.phase == DownloadPhase::downloading) return;
  if (restart) {
    state_.set(now.copyWith({.phase = DownloadPhase::restart, .prompt = now.prompt + 1}));
  } else if (!missing || missing->isEmpty()) {
    state_.set(DownloadState{});
  } else {
    // Only leaving the none phase counts as a new request: with prompt 2 the first set found gives
    // 3, and further previews in the needed or failed phase keep 3, so the panel is not asked for
    // again.
    const int prompt = now.phase == DownloadPhase::none ? now.prompt + 1 : now.prompt;
    state_.set(
        now.copyWith({.phase = DownloadPhase::needed, .missing = *missing, .prompt = prompt}));
  }
}

bool DownloadController::blocksRun() {
  const DownloadState& now = get();
  if (now.phase == DownloadPhase::none) return false;
  // copyWith clears a message that is not passed, so the old one is handed over; otherwise a
  // failed download's text would vanish when the user asks for a run.
  state_.set(now.copyWith({.message = now.message, .prompt = now.prompt + 1}));
  return true;
}

void DownloadController::start() {
  const DownloadState& now = get();
  if (!now.missing || now.phase == DownloadPhase::downloading || runInProgress()) return;
  // A copy, because the state keeps its own set: after a failure start can run again with it.
  MissingSet missing = *now.missing;
  state_.set(now.copyWith(
      {.phase = DownloadPhase::downloading, .done = 0, .total = missing.downloadBytes()}));
  relay_ = std::make_unique<DownloadRelay>(
      app_.dispatcher(), app_.appEnv().dataDir, componentsUrlFor(app_.appEnv().config),
      std::move(missing), settings_, [this](const DownloadMessage& message) { received(message); });
}

void DownloadController::received(const DownloadMessage& message) {
  if (auto* commands = std::get_if<std::shared_ptr<DownloadCommands>>(&message)) {
    commands_ = *commands;
  } else if (auto* progress = std::get_if<DownloadProgress>(&message)) {
    state_.set(get().copyWith({.done = progress->done, .total = progress->total}));
  } else {
    finish(std::get<DownloadFinished>(message).failure);
  }
}

// Runs inside the relay's own delivery. Resetting the relay here is possible because the reader
// leaves its loop after posting this last message, and the failure text lives in the posted call,
// not in the relay.
void DownloadController::finish(const std::optional<std::string>& failure) {
  // The job has ended: its threads go before anyone hears of the end, so a watcher may start
  // the next download at once.
  relay_.reset();
  commands_.reset();
  if (failure) {
    state_.set(get().copyWith({.phase = DownloadPhase::failed, .message = *failure}));
    return;
  }
  state_.set(get().copyWith({.phase = DownloadPhase::none}));
  app_.runSession().previewAtLaunch();
}

void DownloadController::stop() {
  if (commands_) commands_->push("cancel");
}

void DownloadController::removeAll(std::function<void(std::optional<std::string>)> onDone) {
  if (runInProgress() || get().phase == DownloadPhase::downloading) {
    onDone(kRemoveRefusedText);
    return;
  }
  // The work may end after the controller is gone. It captures only the folder path, and both
  // callbacks check this before they touch the controller or call onDone.
  const std::weak_ptr<const bool> life = life_;
  const std::string dataDir = app_.appEnv().dataDir;
  app_.dispatcher().run(
      [dataDir] {
        const ComponentStore store = ComponentStore::builtIn(dataDir);
        // Stays false both when the lock is held elsewhere and when deleting fails, so both cases
        // end in kFilesInUseText.
        bool removed = false;
        // Files a run or a download of another Zentrik is using stay: while it holds the store
        // lock nothing is deleted. Ours is released when the work ends.
        const std::optional<StoreLock> lock = StoreLock::tryAcquire(store.lockPath());
        if (lock) {
          try {
            store.removeAll();
            removed = true;
          } catch (const FileSystemError&) {
            // What was deleted stays deleted; the user is told to try again.
          }
        }
        // Runs even when nothing was deleted or deleting stopped halfway; a failure here does not
        // change the result.
        try {
          store.ensurePack();
        } catch (const FileSystemError&) {
          // A pack folder that cannot be written shows in the next plan preview.
        }
        return removed;
      },
      [this, life, onDone](bool removed) {
        if (life.expired()) return;
        if (!removed) {
          onDone(kFilesInUseText);
          return;
        }
        // Drops the old missing set and sets prompt back to 0 before the preview starts.
        state_.set(DownloadState{});
        app_.runSession().previewAtLaunch();
        onDone(std::nullopt);
      },
      [life, onDone](std::exception_ptr) {
        if (!life.expired()) onDone(kFilesInUseText);
      });
}

}  // namespace zentrik
