// The application's view of <data>/settings.json: the whole settings map (every known setting,
// the file's value or the default), loaded once when the store is first used. Every change the
// user makes goes through `set`, which writes the file and replaces the map; a change of the file
// made elsewhere is not seen until the next start. UI thread only.
#pragma once

#include <string>
#include <string_view>

#include "json/json.h"
#include "state/base/observable.h"

namespace zentrik {

class AppContainer;

class SettingsStore {
 public:
  explicit SettingsStore(AppContainer& app);

  // The settings map; read-only for everyone but the store.
  const Json& get() const { return state_.get(); }
  Observable<Json>& state() { return state_; }

  // Writes one setting (the file is read again first, so no other key is lost) and replaces the
  // state with the map written, also when the value did not change: watchers hear of every call.
  // An unknown key (ArgumentError "unknown setting") or a failed write (FileSystemError) reaches
  // the caller and leaves the state as it was.
  void set(std::string_view key, const Json& value);

 private:
  std::string dataDir_;
  Observable<Json> state_;
};

}  // namespace zentrik
