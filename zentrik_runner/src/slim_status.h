// What the plan preview of a slim build shows: the steps a run would have, the component files
// they still need, and whether NVIDIA files that arrived after the backends were opened need a
// restart of the application before a run can use them.
#pragma once

#include <vector>

#include "component_store.h"
#include "run/run_config.h"
#include "run/step.h"
#include "suite/backend.h"
#include "suite/suite.h"

namespace zentrik {

struct SlimStatus {
  std::vector<Step> steps;
  MissingSet missing;
  bool restart = false;  // the NVIDIA files are wanted and present but were not loaded at start
};

// The plan over `pairs` (with substitute CUDA targets while the NVIDIA files are wanted but were
// not loaded at start, so their files are counted), the files it lacks in `store`, and the
// restart flag. The NVIDIA files are wanted when the store has an NVIDIA folder and either the
// platform pins only ONNX Runtime's CUDA provider and the NVIDIA driver is present, or a
// cuBLASLt target was discovered.
SlimStatus slimStatus(const ComponentStore& store, const RunConfig& config, const Suite& suite,
                      const std::vector<BackendTarget>& pairs);

}  // namespace zentrik
