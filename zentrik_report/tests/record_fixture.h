// Result records for the report tests, built as a run builds them: small entries, the run scores
// (scoreRun), the record (buildRecord), comparability and the run timing; the id and the creation
// time are then fixed so that pages come out the same on every machine.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "entries.h"
#include "json/json.h"
#include "run/local_only.h"
#include "run/results.h"
#include "run/run_time.h"
#include "scores.h"
#include "suite/suite.h"
#include "suite/target.h"

namespace zentrik::testing {

inline constexpr const char* kRecordId = "3f2a9c1e-7b4d-4e8a-9c21-5d6e7f8a9b0c";
inline constexpr const char* kMachineId =
    "9b1f04c2e37a58d6b0c4e2f1a3d5c7b9e8f6a4c2d0b1e3f5a7c9e1b3d5f7a9c1";

inline std::shared_ptr<Workload> workload(const std::string& id, const std::string& kind,
                                          double flops, bool withEval = true) {
  auto w = std::make_shared<Workload>();
  w->id = id;
  w->name = id;
  w->kind = kind;
  w->scored = kind != "peak";
  w->flops = flops;
  if (withEval && kind != "peak") w->eval = EvalSpec{"eval/in.npz", "eval/ref.npz", 64, {}, {}};
  return w;
}

inline Suite smallSuite() {
  Suite suite;
  suite.name = "zentrik";
  suite.version = "3.3.0";
  suite.workloads = {workload("gemm_4096x4096x8", "peak", 2.7e11),
                     workload("resnet50", "network", 8.2e9),
                     workload("bert_base", "network", 2.2e10)};
  return suite;
}

inline Target makeTarget(const std::string& key, const std::string& role, const std::string& name,
                         const TargetDevice& device) {
  Target t;
  t.backend = "onnxruntime";
  t.key = key;
  t.role = role;
  t.name = name;
  t.vendor = role == "cpu" ? "amd" : "nvidia";
  t.device = device;
  return t;
}

// One entry as the runner writes it, with `stats` (null for none) and extra members.
inline Json entryOf(const std::string& target, const std::string& role, const std::string& workload,
                    const std::string& precision, const Json& stats,
                    const Json& extra = Json::object()) {
  Json e = {{"target", target},
            {"workload", workload},
            {"kind", workload.starts_with("gemm") ? "peak" : "network"},
            {"role", role},
            {"precision", precision},
            {"act", precision},
            {"variant_id", workload + "-" + precision},
            {"division", "standard"},
            {"stats", stats}};
  for (const auto& [k, v] : extra.items()) e[k] = v;
  return e;
}

// Measured stats: tops from ips and the workload's work per inference.
inline Json statsOf(double ips, double gflops, double cv, const Json& extra = Json::object()) {
  Json s = {{"ips", ips},
            {"tops", ips * gflops * 1e9 / 1e12},
            {"gflops", gflops},
            {"median_ms", 1000.0 / ips},
            {"p99_ms", 1250.0 / ips},
            {"gate_pass", true},
            {"timed_check", true},
            {"repeat_cv", cv},
            {"attempts", Json::array({Json::object(), Json::object(), Json::object()})}};
  for (const auto& [k, v] : extra.items()) s[k] = v;
  return s;
}

struct RecordInput {
  Suite suite = smallSuite();
  std::vector<Target> targets;
  Json entries = Json::array();
  RunConfig config;
  Json system = {{"cpu", "AMD Ryzen 9 7950X"}, {"os", "Linux"}, {"os_version", "6.1.0-28-amd64"},
                 {"arch", "x86_64"},           {"ram_gb", 64},  {"on_ac_power", true}};
  Json runtimes = {
      {"onnxruntime", {{"onnxruntime", "1.30.0"}, {"ep_devices", {"CPUExecutionProvider"}}}}};
  Json extraScores = Json::object();
  bool packVerified = true;
};

// A benchmark run on the CPU as the application's run session sets it up (three repeats, no
// probes, at least 2 s and 20 iterations a measurement, every role) with the given entries.
inline RecordInput cpuRunInput(Json entries) {
  RecordInput in;
  in.config.repeats = 3;
  in.config.measure.probes = "none";
  in.config.measure.minSeconds = 2.0;
  in.config.measure.minIters = 20;
  in.config.roles = {"cpu", "gpu", "npu"};
  in.targets = {makeTarget("cpu", "cpu", "CPU (ONNX Runtime)", {"cpu", "AMD Ryzen 9 7950X", ""})};
  in.entries = std::move(entries);
  return in;
}

inline Json recordOf(const RecordInput& in) {
  Json scores = scoreRun(in.entries, in.suite, in.targets, nullptr);
  for (const auto& [k, v] : in.extraScores.items()) scores[k] = v;
  const WallTime finished = wallNow();
  Json config = in.config.describe(in.suite);
  Json record = buildRecord(config, in.entries, finished, finished, kMachineId, in.runtimes, scores,
                            false, in.suite, in.system, in.targets);
  record["id"] = kRecordId;
  record["created"] = "2026-03-01T14:05:09+0100";
  record["duration_s"] = 812.4;
  record["pack_verified"] = in.packVerified;
  const Comparability c = comparability(record, in.config, in.suite);
  record["comparable"] = c.comparable;
  record["not_comparable_because"] = c.reasons;
  RunTiming timing;
  timing.runPhases["verify_s"] = 12.5;
  for (const Json& e : in.entries)
    if (e["stats"].is_object())
      timing.attempt(e["target"].get<std::string>(), Json{{"load_s", 1.25}, {"loop_s", 6.0}}, 9.5);
  record["timing"] = timing.toJson(812.4);
  if (hasLocalOnly(record)) {
    // The scores and comparability of what may be shared, as the run keeps them beside its own.
    Json shared = Json::array();
    std::vector<Target> sharedTargets;
    for (const Json& e : in.entries)
      if (localOnlyOfId(e["target"]) == nullptr) shared.push_back(e);
    for (const Target& t : in.targets)
      if (localOnlyOfId(Json(t.id())) == nullptr) sharedTargets.push_back(t);
    record["local_only"] = {"trt-rtx"};
    record["shared_scores"] = scoreRun(shared, in.suite, sharedTargets, nullptr);
    Json sharedRecord = record;
    sharedRecord["scores"] = record["shared_scores"];
    const Comparability sc = comparability(sharedRecord, in.config, in.suite);
    record["shared_comparable"] = sc.comparable;
    record["shared_not_comparable_because"] = sc.reasons;
  }
  return record;
}

}  // namespace zentrik::testing
