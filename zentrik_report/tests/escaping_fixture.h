// A result record whose every text from outside holds markup: target names, device models,
// workload ids, precisions, errors, skip and crash reasons, system facts, runtime versions and
// placement items, and a sent receipt whose digest is such a text. Payloads that a browser would
// fetch name `fetchBase` (a recorder on loopback in the browser test).
#pragma once

#include <string>

#include "record_fixture.h"
#include "report.h"

namespace zentrik::testing {

inline std::string payload(const std::string& fetchBase, const std::string& tag) {
  return tag + "<b>&amp;\"'</style>' onmouseover='alert(1)'<script>alert(2)</script>" +
         "<img src=" + fetchBase + "/img-" + tag + "><iframe src=" + fetchBase + "/frame-" + tag +
         "></iframe><link rel=stylesheet href=" + fetchBase + "/css-" + tag + "><style>@import '" +
         fetchBase + "/import-" + tag + "'; body{background:url(" + fetchBase + "/url-" + tag +
         ")}</style>";
}

inline Json hostileRecord(const std::string& fetchBase) {
  const auto p = [&](const std::string& tag) { return payload(fetchBase, tag); };
  RecordInput in;
  in.config.repeats = 3;
  in.config.measure.probes = "none";
  in.suite.workloads = {workload("gemm_" + p("peakshape") + "x2x3", "peak", 2.7e11),
                        workload(p("net"), "network", 8.2e9)};
  const std::string peakId = in.suite.workloads[0]->id, netId = in.suite.workloads[1]->id;
  in.targets = {makeTarget("cpu", "cpu", p("cpuname"), {"cpu", p("cpumodel"), ""}),
                makeTarget("npu-" + p("key"), "npu", p("npuname"), {"npu", p("npumodel"), "npu0"})};
  const std::string cpu = "onnxruntime:cpu", npu = in.targets[1].id();
  const Json placement = {{"accel_pct", 95.0},
                          {"segments", {{{"dev", p("dev")}, {"count", p("count")}, {"share", 1}}}},
                          {"fallback_top", {{{"op", p("op")}, {"count", p("opcount")}}, p("bare")}},
                          {"source", p("source")},
                          {"sync_count", p("sync")}};
  in.entries = Json::array(
      {entryOf(cpu, "cpu", peakId, p("precision"), statsOf(4.0, 270, 0.01)),
       entryOf(npu, "npu", peakId, "int8",
               statsOf(100, 270, 0.01,
                       {{"placement", placement}, {"fidelity_task", {p("metric"), 0.5}}})),
       entryOf(npu, "npu", netId, "int8",
               statsOf(900, 8.2, 0.02,
                       {{"placement", placement},
                        {"repeat_cv", 0.02},
                        {"eval", {{"mean_kl", 0.01}, {"flips", p("flips")}, {"n", p("n")}}}}),
               {{"crashed_attempts", {{{"attempt", p("attempt")}, {"why", p("why")}}}}}),
       entryOf(cpu, "cpu", netId, "fp32", nullptr, {{"skipped", p("skip")}}),
       entryOf(cpu, "cpu", netId, "int8", nullptr, {{"error", p("error")}})});
  in.system = {{"cpu", p("syscpu")},
               {"os", p("os")},
               {"os_version", p("osver")},
               {"npu", {{{"name", p("npufact")}, {"driver_version", p("driver")}}}}};
  in.runtimes = {{p("backend"), {{"onnxruntime", p("version")}, {"ep_devices", {p("epdevice")}}}}};
  Json record = recordOf(in);
  record["scores"]["targets"][npu]["overall"] = {
      {"tops", 1.0}, {"complete", false}, {"missing", {p("missing")}}};
  record["scores"]["zentrik"]["name"] = p("headline");
  record["comparable"] = false;
  record["not_comparable_because"] = {p("reason")};
  record["app_version"] = p("app");
  record["machine_id"] = p("machine");
  return record;
}

// The sent state whose receipt digest is markup: it counts as no digest.
inline UploadState hostileUpload(const std::string& fetchBase) {
  return UploadState("sent", payload(fetchBase, "digest"));
}

}  // namespace zentrik::testing
