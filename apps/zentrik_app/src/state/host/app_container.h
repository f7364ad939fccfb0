// The application's state entries. Three come from the entry at start-up (the environment,
// the engine host and the report opener); every other holder is made on first use and lives as
// long as the container. Holders are destroyed in the reverse order of their making.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <typeindex>
#include <utility>
#include <vector>

#include "base/errors.h"
#include "channels/ui_dispatcher.h"
#include "state/host/app_env.h"

namespace zentrik {

class EngineHost;
class SettingsStore;
class ShareController;
class HistoryStore;
class JournalController;
class RunController;
class RunSession;
class HomeModel;
class DownloadController;
class UpdateController;

// Opens a report page; the product's calls the desktop's opener and ignores its answer.
using ReportOpener = std::function<void(const std::string& path)>;

class AppContainer {
 public:
  // Any of the three may be missing: reading a missing environment or engine host fails with
  // StateError; a missing opener opens nothing.
  AppContainer(std::shared_ptr<const AppEnv> env, std::shared_ptr<EngineHost> engineHost,
               ReportOpener reportOpener);
  ~AppContainer();
  AppContainer(const AppContainer&) = delete;
  AppContainer& operator=(const AppContainer&) = delete;

  const AppEnv& appEnv() const;
  EngineHost& engineHost() const;
  const ReportOpener& reportOpener() const { return reportOpener_; }
  UiDispatcher& dispatcher() { return dispatcher_; }

  // Holders, each defined beside its class.
  SettingsStore& settings();
  ShareController& share();
  HistoryStore& history();
  JournalController& journal();
  RunController& runController();
  RunSession& runSession();
  HomeModel& home();
  DownloadController& downloads();
  UpdateController& updates();

  // The holder of type T, made as T(container) on first use.
  template <class T>
  T& holder() {
    const std::type_index key(typeid(T));
    for (auto& [type, value] : holders_) {
      if (type == key) return *static_cast<T*>(value.get());
    }
    auto made = std::make_shared<T>(*this);
    T& ref = *made;
    holders_.emplace_back(key, std::move(made));
    return ref;
  }

  // Makes the holder of type T now as T(container, args...), for a holder that takes more than
  // the container (shorter delays, other certificates); later uses get this one. A holder of
  // that type made already is a StateError.
  template <class T, class... Args>
  T& make(Args&&... args) {
    const std::type_index key(typeid(T));
    for (auto& held : holders_) {
      if (held.first == key) throw StateError(std::string("holder made already: ") + key.name());
    }
    auto made = std::make_shared<T>(*this, std::forward<Args>(args)...);
    T& ref = *made;
    holders_.emplace_back(key, std::move(made));
    return ref;
  }

 private:
  std::shared_ptr<const AppEnv> env_;
  std::shared_ptr<EngineHost> engineHost_;
  ReportOpener reportOpener_;
  UiDispatcher dispatcher_;
  std::vector<std::pair<std::type_index, std::shared_ptr<void>>> holders_;
};

}  // namespace zentrik
