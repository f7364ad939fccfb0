// Helpers of the pack verification tests: the pairs to verify and a manifest pin table.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "suite/suite.h"
#include "suite/verify.h"

namespace zentrik::testing {

// Every (workload, variant) pair of `suite`, in pack order.
inline std::vector<std::pair<WorkloadRef, Variant>> everyVariant(const Suite& suite) {
  std::vector<std::pair<WorkloadRef, Variant>> pairs;
  for (const WorkloadRef& w : suite.workloads)
    for (const Variant& v : w->variants) pairs.emplace_back(w, v);
  return pairs;
}

// A pin table that knows one version, pinned to `digest`.
inline ManifestPins pinning(const std::string& version, const std::string& digest) {
  return [=](const std::string& v) -> std::optional<std::string> {
    if (v == version) return digest;
    return std::nullopt;
  };
}

}  // namespace zentrik::testing
