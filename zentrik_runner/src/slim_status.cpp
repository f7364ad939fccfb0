/*
 * Plans with substitute targets while wanted NVIDIA files are not loaded, then asks the store
 * which files those steps lack.
 */
#include "slim_status.h"

#include "nvidia_components.h"
#include "planner.h"
#include "suite/slim_policy.h"

namespace zentrik {

SlimStatus slimStatus(const ComponentStore& store, const RunConfig& config, const Suite& suite,
                      const std::vector<BackendTarget>& pairs) {
  bool want = false;
  if (store.nvidiaDir())
    want = store.nvidiaPluginOnly() ? nvidiaDriverPresent() : wantsNvidiaFiles(pairs);
  const bool loaded = nvidiaLoadedAtStart(store.dataDir());
  SlimStatus status;
  status.steps = plan(config, suite, want && !loaded ? withCudaStandIns(pairs) : pairs);
  status.missing = store.missing(filesForSteps(status.steps), want);
  // Reads `missing`, so it must come last: while NVIDIA files are still missing, a restart would
  // not help.
  status.restart = want && !loaded && !status.missing.nvidiaMissing;
  return status;
}

}  // namespace zentrik
