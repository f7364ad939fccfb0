/*
 * Converts a job to and from its JSON map. Reading throws internally at the first bad field, and
 * one outer catch turns that into a failed Parsed, so callers check a result instead of catching.
 */
#include "run/job.h"

#include "base/errors.h"
#include "json/json_fields.h"

namespace zentrik {

Json Job::toJson() const {
  Json out = Json::object();
  out["backend"] = backend;
  out["target"] = target;
  out["workload"] = workload;
  out["variant_id"] = variantId;
  out["cfg"] = cfg.toJson();
  out["rival_variant_id"] = rivalVariantId ? Json(*rivalVariantId) : Json(nullptr);
  return out;
}

Parsed<Job> Job::fromJson(const Json& map) {
  try {
    if (!map.is_object()) throw TypeError("a job must be a map");
    Job job;
    job.backend = fields::text(map, "backend");
    job.target = fields::text(map, "target");
    job.workload = fields::text(map, "workload");
    job.variantId = fields::text(map, "variant_id");
    const Json& cfg = fields::object(map, "cfg");
    try {
      job.cfg = MeasureConfig::fromJson(cfg);
    } catch (const TypeError& e) {
      // The prefix shows that the bad field lies inside the settings map, not in the job itself;
      // exceptions of other types reach the outer catch without it.
      throw TypeError(std::string("\"cfg\": ") + e.what());
    }
    job.rivalVariantId = fields::optText(map, "rival_variant_id");
    return job;
  } catch (const std::exception& e) {
    return Parsed<Job>::failure(classedErrorText(e));
  }
}

}  // namespace zentrik
