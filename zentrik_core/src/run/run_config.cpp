/*
 * Turns the run settings into JSON and back, and builds the shorter summary that a result record
 * keeps. toJson and fromJson have to agree on their keys, so a setting added to one needs its
 * counterpart in the other. describe goes one way only: it leaves out the backend, workload and
 * target lists, and asks describePeak for a digest of the peak workloads when the peak test is on.
 */
#include "run/run_config.h"

#include <algorithm>

#include "json/json_fields.h"

namespace zentrik {

Json RunConfig::toJson() const {
  Json out = Json::object();
  out["backends"] = fields::textListJson(backends);
  out["workloads"] = fields::textListJson(workloads);
  out["roles"] = roles;
  out["targets"] = fields::textListJson(targets);
  out["measure"] = measure.toJson();
  out["quick"] = quick;
  out["isolation"] = isolation;
  out["extras"] = extras;
  out["repeats"] = repeats;
  out["repeat_seconds"] = repeatSeconds;
  out["network_seconds"] = networkSeconds;
  out["peak"] = peak;
  out["include_known_crashes"] = includeKnownCrashes;
  out["variants"] = fields::textListJson(variants);
  out["mode"] = mode;
  out["ladder"] = ladder;
  out["large_peak"] = largePeak;
  return out;
}

RunConfig RunConfig::fromJson(const Json& map) {
  RunConfig c;
  c.backends = fields::optTextList(map, "backends");
  c.workloads = fields::optTextList(map, "workloads");
  c.roles = fields::textList(map, "roles");
  c.targets = fields::optTextList(map, "targets");
  c.measure = MeasureConfig::fromJson(fields::object(map, "measure"));
  c.quick = fields::boolean(map, "quick");
  c.isolation = fields::text(map, "isolation");
  c.extras = fields::boolean(map, "extras");
  c.repeats = fields::integer(map, "repeats");
  c.repeatSeconds = fields::number(map, "repeat_seconds");
  // An absent or null value falls back to the repeat time, so repeatSeconds must already be read:
  // with "repeat_seconds" 2.5 and no "network_seconds", both become 2.5.
  const Json* network = find(map, "network_seconds");
  c.networkSeconds = network == nullptr || network->is_null()
                         ? c.repeatSeconds
                         : fields::number(map, "network_seconds");
  c.peak = fields::boolean(map, "peak");
  c.includeKnownCrashes = fields::boolean(map, "include_known_crashes");
  c.variants = fields::optTextList(map, "variants");
  // Null counts as absent here, so the struct's own initial values stay in place for these three
  // keys.
  auto present = [&](const char* key) {
    const Json* v = find(map, key);
    return v != nullptr && !v->is_null();
  };
  if (present("mode")) c.mode = fields::text(map, "mode");
  if (present("ladder")) c.ladder = fields::text(map, "ladder");
  if (present("large_peak")) c.largePeak = fields::boolean(map, "large_peak");
  return c;
}

Json RunConfig::describe(const Suite& suite) const {
  Json out = Json::object();
  out["quick"] = quick;
  out["min_seconds"] = measure.minSeconds;
  out["min_iters"] = measure.minIters;
  out["probes"] = measure.probes;
  out["roles"] = roles;
  out["extras"] = extras;
  out["repeats"] = repeats;
  out["repeat_seconds"] = repeatSeconds;
  out["network_seconds"] = networkSeconds;
  out["peak"] = peak ? describePeak(suite) : Json(nullptr);
  out["isolation"] = isolation;
  out["mode"] = mode;
  // From here on a key appears only when its setting departs from the default, so a reader must
  // take a missing "ladder" as "all" and a missing "large_peak" as false.
  if (variants) out["variants"] = *variants;
  if (ladder != "all") out["ladder"] = ladder;
  if (largePeak) out["large_peak"] = true;
  return out;
}

Json describePeak(const Suite& suite) {
  Json shapes = Json::array();
  Json formats = Json::object();
  for (const WorkloadRef& w : suite.peak()) {
    // A workload without a shape still adds a null, which keeps one item per peak workload.
    shapes.push_back(w->shape ? Json(*w->shape) : Json(nullptr));
    for (const Variant& v : w->variants) {
      // Variants (A, p1), (A, p2) and (A, p1) again give {"A": ["p1", "p2"]}. The reference to the
      // list is fetched anew for each variant, after its key exists.
      if (!formats.contains(v.format)) formats[v.format] = Json::array();
      Json& list = formats[v.format];
      if (std::find(list.begin(), list.end(), Json(v.precision)) == list.end())
        list.push_back(v.precision);
    }
  }
  Json out = Json::object();
  out["version"] = suite.peakVersion ? Json(*suite.peakVersion) : Json(nullptr);
  out["shapes"] = std::move(shapes);
  out["formats"] = std::move(formats);
  return out;
}

}  // namespace zentrik
