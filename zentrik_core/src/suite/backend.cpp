/*
 * Supplies Backend's defaults and a selectVariants overload that passes on only the backend's
 * format.
 */
#include "suite/backend.h"

namespace zentrik {

bool Backend::compiles(const Target&) const {
  return false;
}

// An npu target with no gpu target beside it gives none too.
std::optional<Target> Backend::rivalTarget(const Target& target) {
  if (target.role != "npu") return std::nullopt;
  for (const Target& t : targets())
    if (t.role == "gpu") return t;
  return std::nullopt;
}

std::vector<Variant> selectVariants(const Workload& workload, Backend& backend,
                                    const Target& target) {
  return selectVariants(workload, backend.format(), target);
}

}  // namespace zentrik
