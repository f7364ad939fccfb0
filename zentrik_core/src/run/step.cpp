/*
 * Turns a planned step into JSON and a display label; toJson starts from the entries of key, so a
 * change there reaches both maps.
 */
#include "run/step.h"

namespace zentrik {

Json Step::key() const {
  Json out = Json::object();
  out["workload"] = workload->id;
  out["backend"] = backend->name();
  out["target"] = target.id();
  out["variant_id"] = variant.id;
  out["repeats"] = repeats;
  return out;
}

std::string Step::label() const {
  return workload->name + " \u00b7 " + target.name + " \u00b7 " + variant.precision;
}

// The attempt is added here and not in key, so a retried step keeps its identity.
Json Step::toJson() const {
  Json out = key();
  out["workload_name"] = workload->name;
  out["kind"] = workload->kind;
  out["target_name"] = target.name;
  out["role"] = target.role;
  out["unit"] = target.unit();
  out["device"] = target.device.toJson();
  out["precision"] = variant.precision;
  out["attempt"] = attempt;
  out["min_repeats"] = minRepeats;
  out["label"] = label();
  return out;
}

}  // namespace zentrik
