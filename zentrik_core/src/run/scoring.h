// The shared rules of scoring: which result entries may count toward a score, and how an
// entry's accelerator residency is read. Pure functions of an entry map; they never fail on
// missing keys.
#pragma once

#include <optional>
#include <string>

#include "json/json.h"

namespace zentrik {

// The share of the work that ran on the accelerator, in percent: the stats' "placement" map's
// "accel_pct" when it is a number, 1.0 for true and 0.0 for false; none otherwise.
std::optional<double> residency(const Json& entry);

struct EligibleOptions {
  std::string division = "standard";  // "any" ignores the entry's division
  bool strict = false;                // count only entries that pass the strict gate
};

// Whether a result entry may count toward a score: not skipped; of `division` unless that is
// "any"; validated (true when absent); a truthy "ips"; through the gate ("gate_pass_strict"
// exactly true with `strict`, else "gate_pass" not false); and for npu and gpu entries a
// residency of at least 50.
bool eligible(const Json& entry, const EligibleOptions& options = {});

}  // namespace zentrik
