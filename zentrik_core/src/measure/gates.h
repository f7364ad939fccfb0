// Accuracy gates: a workload's maps of named bounds that measured outputs must meet. passesGate
// judges the fidelity of one inference; checkGate judges the metrics of an evaluation set and
// names the bound with the least room to spare.
#pragma once

#include <optional>

#include "json/json.h"

namespace zentrik {

// The verdict of checkGate.
struct GateCheck {
  // None when there was nothing to judge.
  std::optional<bool> pass;
  // {"bound": gate key, "slack": number or null} of the tightest bound; null when no bound counted.
  Json margin;
};

// Judges evaluation metrics (null or a map) against a gate (null or a map). The bounds known,
// in this form: min_snr_db, max_mean_kl, max_flips, max_top5_miss, min_miou, min_token_cosine,
// min_mean_cosine, min_p10_cosine, each on the metric of the same name; other keys and null
// bounds are ignored. The slack is metric − bound for a min bound and bound − metric for a max
// bound (an integer when both are integers); a negative slack fails the gate. The tightest bound
// has the smallest slack relative to max(|bound|, 1e-9) (the slack itself for a bound of 0); the
// first of equals stays. A metric that is missing, null or NaN fails at once with that bound and
// a null slack, and later bounds are not looked at. No metrics or no bounds give (none, null).
// Throws ArgumentError for a bound or metric that is not a number.
GateCheck checkGate(const Json& metrics, const Json& gate);

// Judges the fidelity of one inference (null or a map) against a gate. None when the fidelity
// has no "snr_db". Each lower bound the gate holds (min_snr_db, min_cosine, min_argmax_agree,
// min_token_cosine on snr_db, cosine, argmax_agree, token_cosine) fails unless the fidelity's
// value is present and at least the bound (a NaN is not). With a truthy "require_top1", a "top1"
// of false passes only as a near tie: "top1_margin" below 0.1 and a truthy "top5". Throws
// ArgumentError for a bound or a fidelity value that is not a number.
std::optional<bool> passesGate(const Json& fidelity, const Json& gate);

}  // namespace zentrik
