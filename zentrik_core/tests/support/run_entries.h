// Run entries as the scoring reads them, for the tests of the scoring helpers and of the scores.
#pragma once

#include <string>

#include "json/json.h"

namespace zentrik::testing {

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
