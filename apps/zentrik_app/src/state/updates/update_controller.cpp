/*
 * Decides whether an update check may run, reads the feed off the UI thread and, when it lists a
 * newer version, asks the host's updater to take over. Both entry points pass the same gate and
 * meet in check(), whose answer arrives in feedRead(). From there the phase goes to `session` for
 * a hand-over, or back to idle or `current` without one. Each step replaces the whole state value,
 * and a raised prompt is what opens the panel.
 */
#include "state/updates/update_controller.h"

#include <utility>

#include "install_consent.h"
#include "run/versions.h"
#include "state/downloads/download_controller.h"
#include "state/host/app_container.h"
#include "state/run/run_controller.h"
#include "state/settings/settings_store.h"

namespace zentrik {

UpdateController& AppContainer::updates() {
  return holder<UpdateController>();
}

namespace {

// How an answer that is not a success reads after "The updater did not start: ".
std::string describeFailure(const MethodResult& result, const std::string& channel) {
  // A result that is neither success nor error means that no handler took the call. An error with
  // code "busy" and message "try later" reads "busy: try later".
  if (result.isError()) return result.code() + ": " + result.message();
  return "not_implemented: no handler for check on " + channel;
}

}  // namespace

UpdateController::UpdateController(AppContainer& app, Settings settings)
    : UpdateController(app, nullptr, std::move(settings)) {}

UpdateController::UpdateController(AppContainer& app, ChannelHub& hub, Settings settings)
    : UpdateController(app, &hub, std::move(settings)) {}

// The hub is created before the channel bound to it and destroyed after it, because ownHub_ is
// declared first; keep that order.
UpdateController::UpdateController(AppContainer& app, ChannelHub* hub, Settings settings)
    : app_(app),
      settings_(std::move(settings)),
      ownHub_(hub ? nullptr : std::make_unique<ChannelHub>()),
      channel_(hub ? *hub : *ownHub_, "zentrik/updater") {}

bool UpdateController::busy() const {
  return isActive(app_.runController().state().phase) ||
         app_.downloads().get().phase == DownloadPhase::downloading;
}

std::optional<std::string> UpdateController::refusal(bool manual) const {
  const Json& settings = app_.settings().get();
  // A missing auto_update counts as on; only the value false turns the automatic check off.
  const Json* autoUpdate = find(settings, "auto_update");
  const UpdateGate gate{app_.appEnv().config, termsAccepted(settings),
                        !(autoUpdate != nullptr && *autoUpdate == false), busy(), manual};
  return gate.refusal();
}

void UpdateController::checkAtStartup() {
  if (!refusal(false)) check(false);
}

void UpdateController::checkManually() {
  if (const std::optional<std::string> reason = refusal(true)) {
    // The reference still shows the old state while the new one is built, so a prompt of 2 becomes
    // 3.
    const UpdateState& now = get();
    state_.set(now.copyWith({.phase = UpdatePhase::failed,
                             .message = "Updates aren\u2019t available: " + *reason + ".",
                             .prompt = now.prompt + 1}));
    return;
  }
  check(true);
}

UpdateState UpdateController::explainBlock() {
  state_.set(get().copyWith({.prompt = get().prompt + 1}));
  return get();
}

void UpdateController::dismiss() {
  if (get().phase != UpdatePhase::session) state_.set(UpdateState{});
}

void UpdateController::check(bool manual) {
  state_.set(get().copyWith({.phase = UpdatePhase::checking}));
  // The callbacks may come after the controller is gone, so they test this weak pointer before
  // touching `this`. Test and destruction both happen on the UI thread and cannot overlap. The
  // task itself gets copies of the settings and never uses the controller.
  const std::weak_ptr<const bool> life = life_;
  app_.dispatcher().run(
      [url = settings_.feedUrl, feed = settings_.feed] { return fetchFeed(url, feed); },
      [this, life, manual](std::optional<UpdateItem> item) {
        if (!life.expired()) feedRead(item, manual);
      },
      // The feed reader answers every failure with none; anything else counts the same.
      [this, life, manual](std::exception_ptr) {
        if (!life.expired()) feedRead(std::nullopt, manual);
      });
}

void UpdateController::feedRead(const std::optional<UpdateItem>& item, bool manual) {
  // An unreachable feed looks the same as one without a newer version; so does a newer one
  // found while a run or download started meanwhile.
  if (!isUpdate(item) || busy()) {
    if (manual) {
      state_.set(get().copyWith({.phase = UpdatePhase::current, .prompt = get().prompt + 1}));
    } else {
      state_.set(UpdateState{});
    }
    return;
  }
  // The handler must be in place before the updater is called, or an early "sessionClosed" would
  // find nobody listening.
  listen();
  // No panel opens: the updater shows its own window.
  state_.set(get().copyWith({.phase = UpdatePhase::session}));
  Value::Map arguments;
  arguments.emplace("manual", Value(manual));
  arguments.emplace("feed", Value(settings_.feedUrl));
  arguments.emplace("pkgFeed", Value(settings_.feedUrl));
  arguments.emplace("key", Value(updatePublicKey()));
  arguments.emplace("version", Value(kAppVersion));
  // The channel drops answers that arrive after it (and so this controller) is gone.
  channel_.invokeMethod("check", Value(std::move(arguments)), [this](const MethodResult& result) {
    // Success leaves the phase at `session`; the handler set in listen() ends it.
    if (result.isSuccess()) return;
    state_.set(get().copyWith(
        {.phase = UpdatePhase::failed,
         .message = "The updater did not start: " + describeFailure(result, channel_.name()),
         .prompt = get().prompt + 1}));
  });
}

void UpdateController::listen() {
  if (listening_) return;
  listening_ = true;
  channel_.setApplicationHandler([this](const MethodCall& call) {
    // Outside a session the message changes nothing, so a failure text stays on show. Other
    // methods are answered with success too.
    if (call.method == "sessionClosed" && get().phase == UpdatePhase::session)
      state_.set(UpdateState{});
    return MethodResult::success();
  });
}

}  // namespace zentrik
