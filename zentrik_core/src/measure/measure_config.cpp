/*
 * Derives changed copies of the measurement settings and carries them to and from JSON, with
 * toJson and fromJson using the same keys so that settings survive the round trip.
 */
#include "measure/measure_config.h"

#include "json/json_fields.h"

namespace zentrik {

// Starts from a full copy, so a field without a change keeps its value. The test is whether a
// change is present, not its value, so false, 0 or an empty text do replace the old setting.
MeasureConfig MeasureConfig::copyWith(const Changes& changes) const {
  MeasureConfig out = *this;
  if (changes.eval) out.eval = *changes.eval;
  if (changes.minIters) out.minIters = *changes.minIters;
  if (changes.minSeconds) out.minSeconds = *changes.minSeconds;
  if (changes.prepareOnly) out.prepareOnly = *changes.prepareOnly;
  if (changes.probes) out.probes = *changes.probes;
  if (changes.warmupIters) out.warmupIters = *changes.warmupIters;
  return out;
}

Json MeasureConfig::toJson() const {
  Json out = Json::object();
  out["min_seconds"] = minSeconds;
  out["min_iters"] = minIters;
  out["max_iters"] = maxIters;
  out["warmup_iters"] = warmupIters;
  out["probes"] = probes;
  out["eval"] = eval;
  out["rotate_k"] = rotateK;
  if (prepareOnly) out["prepare_only"] = true;
  return out;
}

MeasureConfig MeasureConfig::fromJson(const Json& map) {
  MeasureConfig c;
  c.minSeconds = fields::number(map, "min_seconds");
  c.minIters = fields::integer(map, "min_iters");
  c.maxIters = fields::integer(map, "max_iters");
  c.warmupIters = fields::integer(map, "warmup_iters");
  c.probes = fields::text(map, "probes");
  c.eval = fields::boolean(map, "eval");
  c.rotateK = fields::integer(map, "rotate_k");
  const Json* prepare = find(map, "prepare_only");
  // A 1 or the text "true" leaves the flag off without an error.
  c.prepareOnly = prepare != nullptr && prepare->is_boolean() && prepare->get<bool>();
  return c;
}

}  // namespace zentrik
