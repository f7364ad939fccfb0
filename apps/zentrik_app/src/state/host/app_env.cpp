/*
 * Derives the report-opening choice and the machine identity from the environment's fields.
 */
#include "state/host/app_env.h"

#include "identity.h"

namespace zentrik {

bool AppEnv::autoOpenReport() const {
  return !config.knob("ZENTRIK_NO_BROWSER").has_value();
}

Json AppEnv::identity() const {
  return machineIdentity(dataDir);
}

}  // namespace zentrik
