// One measurement job: what the application asks a measuring worker to run, and what the worker
// reads back from a "job" or "box" message.
#pragma once

#include <optional>
#include <string>

#include "json/json.h"
#include "measure/measure_config.h"
#include "arrays/ndarray.h"
#include "base/parsed.h"

namespace zentrik {

struct Job {
  std::string backend;   // backend name as the registry knows it, e.g. "onnxruntime"
  std::string target;    // target identity "<backend>:<key>"
  std::string workload;  // workload id in the pack
  std::string variantId;
  MeasureConfig cfg;
  // Reference outputs, output name to array. Held in memory only: the application writes them to
  // a reference file and sends its path; they are never part of the JSON form.
  std::optional<ArrayMap> reference;
  // The variant to load on the rival target for the deep contention probe.
  std::optional<std::string> rivalVariantId;

  // "backend", "target", "workload", "variant_id", "cfg", "rival_variant_id" (null when none), in
  // this order.
  Json toJson() const;

  // Reads those keys from `map` (other keys, such as a message's "type", are ignored): the four
  // names as texts, "cfg" as a map of measurement settings, "rival_variant_id" as a text, or null
  // or absent for none. Never reads reference outputs. A missing or mistyped field gives a
  // failure whose description names it ("TypeError: \"workload\" must be a text").
  static Parsed<Job> fromJson(const Json& map);
};

}  // namespace zentrik
