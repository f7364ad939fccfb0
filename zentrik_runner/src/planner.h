// Discovery and planning: which backends answer and which of their targets a run admits, and
// the ordered steps that the run works through pass by pass. Both are pure apart from the
// backends' availability query and the variants' file-existence test, so the application's plan
// preview calls them too.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "run/run_config.h"
#include "run/step.h"
#include "suite/backend.h"
#include "suite/suite.h"
#include "suite/target.h"

namespace zentrik {

struct Discovery {
  std::vector<std::shared_ptr<Backend>> available;  // in the order given
  std::vector<BackendTarget> pairs;                 // backends in that order, targets in theirs
  std::vector<std::string> notes;                   // "<name>: <why>", one per backend left out
};

// Asks every backend the configuration admits whether it is available and pairs each available
// one with the targets the configuration admits (by target id when a targets list is set, else
// by role). Never throws: a failing availability query gives the note "<name>: <what()>", a no
// the note "<name>: <reason>" or "<name>: no targets". A backend left out by the configuration's
// backends list gives no note.
Discovery discover(const RunConfig& config, const std::vector<std::shared_ptr<Backend>>& backends);

// The steps of a run, each with attempt 1: peak workloads first, then the others, each in suite
// order; within a workload by pair, then by variant (selectVariants, the ladder when it is
// "default", the variant filter).
std::vector<Step> plan(const RunConfig& config, const Suite& suite,
                       const std::vector<BackendTarget>& pairs);

}  // namespace zentrik
