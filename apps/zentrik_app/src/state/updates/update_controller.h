// Whether the application looks for a newer version of itself, the read of the update feed, and
// the hand-over to the host's updater over "zentrik/updater" when the feed lists a newer version.
// The updater shows its own window, downloads, verifies and installs; the application never does.
// While that window is open the phase is `session`, which blocks runs, until the host says
// "sessionClosed". UI thread only; the feed is read on a background thread.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "channels/method_channel.h"
#include "state/base/observable.h"
#include "state/updates/update_state.h"
#include "updater.h"

namespace zentrik {

class AppContainer;

// Where an update check reads the feed, and how.
struct UpdateCheckSettings {
  // The update feed read and handed to the updater.
  std::string feedUrl = updateFeedUrl(updatePlatform());
  FeedSettings feed;
};

class UpdateController {
 public:
  using Settings = UpdateCheckSettings;

  // Without the host's channels: a hub of its own on which no updater answers, so a hand-over
  // fails as it does with a host that has no updater handler.
  explicit UpdateController(AppContainer& app, Settings settings = {});
  // Talks to the host's updater on `hub`, which must outlive the controller.
  UpdateController(AppContainer& app, ChannelHub& hub, Settings settings = {});
  UpdateController(const UpdateController&) = delete;
  UpdateController& operator=(const UpdateController&) = delete;

  const UpdateState& get() const { return state_.get(); }
  // Read-only for everyone but the controller.
  Observable<UpdateState>& state() { return state_; }

  // The check after the shell's first frame: silent when the gate refuses it.
  void checkAtStartup();
  // The settings panel's "Check for Updates…": a refusal shows in the update panel. Ignores the
  // auto_update setting.
  void checkManually();
  // Raises `prompt` (message cleared), so the update panel explains why a run does not start.
  UpdateState explainBlock();
  // The update panel closes: the state is reset unless the updater's window is open.
  void dismiss();

 private:
  UpdateController(AppContainer& app, ChannelHub* hub, Settings settings);
  std::optional<std::string> refusal(bool manual) const;
  bool busy() const;
  void check(bool manual);
  void feedRead(const std::optional<UpdateItem>& item, bool manual);
  void listen();

  AppContainer& app_;
  Settings settings_;
  std::unique_ptr<ChannelHub> ownHub_;  // only without the host's
  MethodChannel channel_;
  Observable<UpdateState> state_;
  bool listening_ = false;
  std::shared_ptr<const bool> life_ = std::make_shared<const bool>(true);
};

}  // namespace zentrik
