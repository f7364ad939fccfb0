/*
 * Turns the settings map into two truths, sharing on and terms accepted, and derives them again
 * whenever the settings store replaces its map. Turning sharing on or accepting the terms writes
 * the settings first and then starts an upload pass; the state follows through the watch and is
 * not set by those methods. The pass runs through the container's dispatcher, and its outcome
 * comes back to the UI thread.
 */
#include "state/settings/share_controller.h"

#include <cstdint>
#include <iostream>
#include <stdexcept>
#include <utility>

#include "install_consent.h"
#include "json/json.h"
#include "state/host/app_container.h"
#include "state/settings/settings_store.h"
#include "submit.h"

namespace zentrik {

ShareController& AppContainer::share() {
  return holder<ShareController>();
}

namespace {

ShareState shareStateOf(const Json& settings) {
  const Json* share = find(settings, "share_results");
  return ShareState{share == nullptr || *share == true, termsAccepted(settings)};
}

}  // namespace

ShareController::ShareController(AppContainer& app, HttpClientOptions http)
    : app_(app), http_(std::move(http)), state_(shareStateOf(app.settings().get())) {
  // The subscription is declared after the state, so it is destroyed before the value its callback
  // writes to.
  settings_ = app.settings().state().watch(
      [this](const Json& settings) { state_.set(shareStateOf(settings)); });
}

void ShareController::setEnabled(bool enabled, Done onDone) {
  app_.settings().set("share_results", enabled);
  if (enabled) {
    flushQueue([onDone = std::move(onDone)](int) {
      if (onDone) onDone();
    });
  } else if (onDone) {
    app_.dispatcher().post(std::move(onDone));
  }
}

void ShareController::accept(Done onDone) {
  SettingsStore& settings = app_.settings();
  // If the second write throws, the first stands: the terms stay recorded, share_results keeps its
  // value and no upload starts.
  settings.set("terms_accepted", std::string(kCurrentTermsVersion));
  settings.set("share_results", true);
  flushQueue([onDone = std::move(onDone)](int) {
    if (onDone) onDone();
  });
}

void ShareController::flushQueue(Sent onSent, Failed onError) {
  const AppEnv& env = app_.appEnv();
  // The pass gets copies of what it needs: it may outlive this call's caller, never the
  // container, whose dispatcher waits for it.
  app_.dispatcher().run(
      [dataDir = env.dataDir, config = env.config, http = http_]() -> int64_t {
        try {
          const Json counts = flush(dataDir, config, http);
          const Json* sent = find(counts, "sent");
          return sent != nullptr ? truncToInt64(*sent).value_or(0) : 0;
        } catch (const std::runtime_error& error) {
          std::cout << std::string("upload: ") + error.what() + "\n" << std::flush;
          return 0;
        }
      },
      [this, onSent = std::move(onSent)](int64_t sent) {
        if (sent > 0) state_.set(ShareState(state_.get()));
        if (onSent) onSent(static_cast<int>(sent));
      },
      [onError = std::move(onError)](std::exception_ptr error) {
        // setEnabled and accept pass no onError, so a program error during their upload is
        // rethrown here and their onDone is not called.
        if (!onError) std::rethrow_exception(error);
        onError(error);
      });
}

}  // namespace zentrik
