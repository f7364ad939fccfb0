/*
 * Loads the settings from the data directory at construction, then makes the result of each
 * setSetting call the new state.
 */
#include "state/settings/settings_store.h"

#include "json/settings.h"
#include "state/host/app_container.h"

namespace zentrik {

SettingsStore& AppContainer::settings() {
  return holder<SettingsStore>();
}

SettingsStore::SettingsStore(AppContainer& app)
    : dataDir_(app.appEnv().dataDir), state_(loadSettings(dataDir_)) {}

void SettingsStore::set(std::string_view key, const Json& value) {
  state_.set(setSetting(key, value, dataDir_));
}

}  // namespace zentrik
