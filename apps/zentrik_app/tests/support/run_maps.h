// Plan steps, result entries, records and history files as the runner writes them, for the
// tests of the home model and the run session.
#pragma once

#include <string>

#include "base/atomic_write.h"
#include "json/json.h"
#include "json/pyjson.h"
#include "run/versions.h"

namespace zentrik::testing {

// A planned step in its map form. `device` is the device id: a discrete card's "gpu0#0", or
// empty for a target without one (its unit is then its role).
inline Json stepMap(const std::string& workload, const std::string& name, const std::string& target,
                    const std::string& role, const std::string& device = "",
                    const std::string& kind = "network", const std::string& model = "",
                    const std::string& precision = "fp32") {
  const std::string deviceKind = role == "gpu" && !device.empty() ? "dgpu" : role;
  const std::string unit = role == "cpu" ? "cpu" : device.empty() ? role : device;
  return Json{{"workload", workload},
              {"backend", "onnxruntime"},
              {"target", target},
              {"variant_id", workload + "-" + precision},
              {"repeats", 1},
              {"workload_name", name},
              {"kind", kind},
              {"target_name", target + " name"},
              {"role", role},
              {"unit", unit},
              {"device", Json{{"kind", deviceKind}, {"model", model}, {"id", device}}},
              {"precision", precision},
              {"attempt", 1},
              {"min_repeats", 1},
              {"label", name}};
}

// A measured entry of `workload` on `target` with `tops` and the stats members in `extra`.
inline Json entryMap(const std::string& workload, const std::string& target,
                     const std::string& role, double tops, const Json& extra = Json::object()) {
  Json stats = {{"ips", 100.0},
                {"tops", tops},
                {"median_ms", 3.5},
                {"gate_pass", true},
                {"attempts", Json::array({Json::object()})}};
  for (const auto& [key, value] : extra.items()) stats[key] = value;
  return Json{{"workload", workload}, {"target", target},
              {"role", role},         {"kind", workload.starts_with("peak") ? "peak" : "network"},
              {"precision", "fp16"},  {"variant_id", workload + "-fp16"},
              {"attempt", 1},         {"attempts_planned", 1},
              {"stats", stats}};
}

// A record with one target, the CPU, and one entry of workload "w" on it measuring `tops`.
inline Json cpuRecord(double tops) {
  return Json{{"targets", Json::array({Json{{"id", "onnxruntime:cpu"}, {"role", "cpu"}}})},
              {"entries", Json::array({entryMap("w", "onnxruntime:cpu", "cpu", tops)})}};
}

// A history summary of this score version for a record file at `path`.
inline Json historyEntry(const std::string& path, double score, bool quick = false,
                         const std::string& created = "2025-03-07T10:00:00+0100",
                         bool comparable = true) {
  return Json{{"id", "0b9d2c4e-1111-4a2b-8c3d-9e8f7a6b5c4d"},
              {"created", created},
              {"score", score},
              {"score_role", "cpu"},
              {"score_precision", "fp32"},
              {"quick", quick},
              {"score_version", kScoreVersion},
              {"comparable", comparable},
              {"path", path}};
}

// Writes `value` to `path` as the application writes its JSON files.
inline void writeJsonFile(const std::string& path, const Json& value) {
  atomicWrite(path, pyJsonDumps(value, {.indent = 1}));
}

}  // namespace zentrik::testing
