// One planned measurement: one workload variant on one target of one backend, with its repeat
// counts. Steps are compared by identity; `key` is a step's identity map.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "suite/backend.h"
#include "json/json.h"
#include "suite/suite.h"
#include "suite/target.h"

namespace zentrik {

struct Step {
  WorkloadRef workload;
  std::shared_ptr<Backend> backend;
  Target target;
  Variant variant;
  int64_t repeats = 1;     // attempts the step may get
  int64_t minRepeats = 1;  // attempts before early settling may stop it
  int64_t attempt = 1;     // the attempt in progress; set by the run driver before it reports

  // "workload", "backend", "target" (the target id), "variant_id", "repeats".
  Json key() const;
  // Workload name, target name and precision joined by " · ".
  std::string label() const;
  // The key entries, then "workload_name", "kind", "target_name", "role", "unit", "device",
  // "precision", "attempt", "min_repeats", "label": what plan and step events carry.
  Json toJson() const;
};

}  // namespace zentrik
