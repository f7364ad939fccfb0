// Suites and run entries as the scoring reads them, for the tests of the scoring helpers and of
// the scores.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "json/json.h"
#include "suite/suite.h"

namespace zentrik::testing {

// What the scoring reads of a workload.
struct ScoredWorkload {
  std::string id;
  std::string kind = "network";
  std::string tier = "standard";
  bool scored = true;
  std::optional<double> flops = 1e9;
  std::optional<int64_t> tokens = std::nullopt;
};

// A suite of the workloads `workloads` describe, in their order.
inline Suite suiteOf(const std::vector<ScoredWorkload>& workloads) {
  Suite suite;
  for (const ScoredWorkload& s : workloads) {
    auto w = std::make_shared<Workload>();
    w->id = s.id;
    w->kind = s.kind;
    w->tier = s.tier;
    w->scored = s.scored;
    w->flops = s.flops;
    w->tokensPerInference = s.tokens;
    suite.workloads.push_back(w);
  }
  return suite;
}

// An fp16 entry of `target` on `workload`, its role from the key's ending ("npu", "gpu", else
// "cpu"), with `stats`; `extra` (a JSON object, or empty) is laid over it, its "stats" member
// merged member by member.
inline Json scoredEntry(const std::string& target, const std::string& workload,
                        const std::string& extra, Json stats) {
  Json e = {{"target", target},
            {"workload", workload},
            {"role", target.ends_with("npu")   ? "npu"
                     : target.ends_with("gpu") ? "gpu"
                                               : "cpu"},
            {"precision", "fp16"},
            {"act", "fp16"},
            {"variant_id", workload + "-fp16"},
            {"stats", std::move(stats)}};
  Json patch = Json::parse(extra.empty() ? "{}" : extra);
  for (auto it = patch.begin(); it != patch.end(); ++it) {
    if (it.key() == "stats" && it->is_object()) {
      for (auto s = it->begin(); s != it->end(); ++s) e["stats"][s.key()] = s.value();
    } else {
      e[it.key()] = it.value();
    }
  }
  return e;
}

}  // namespace zentrik::testing
