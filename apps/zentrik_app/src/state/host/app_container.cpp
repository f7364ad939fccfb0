/*
 * Sets up and tears down the shared state entries and guards the two that may be missing.
 */
#include "state/host/app_container.h"

#include "base/errors.h"

namespace zentrik {

AppContainer::AppContainer(std::shared_ptr<const AppEnv> env,
                           std::shared_ptr<EngineHost> engineHost, ReportOpener reportOpener)
    : env_(std::move(env)),
      engineHost_(std::move(engineHost)),
      reportOpener_(reportOpener ? std::move(reportOpener)
                                 : ReportOpener([](const std::string&) {})) {}

// A holder fetched inside another's constructor is stored before it, so popping from the back
// destroys the user ahead of what it uses.
AppContainer::~AppContainer() {
  while (!holders_.empty()) holders_.pop_back();
}

const AppEnv& AppContainer::appEnv() const {
  if (!env_) throw StateError("override appEnvProvider at startup");
  return *env_;
}

EngineHost& AppContainer::engineHost() const {
  if (!engineHost_) throw StateError("override engineHostProvider");
  return *engineHost_;
}

}  // namespace zentrik
