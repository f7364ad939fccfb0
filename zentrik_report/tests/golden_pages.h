// The pages whose every byte the golden files under tests/golden/ hold: a CPU-only run without
// device facts; two identical GPUs with a box stage and a weak card; a run with every warning and
// a local-only engine (its main page and its shared page); and a run with failed, skipped and
// crashed entries and no Zentrik score.
#pragma once

#include <string>
#include <vector>

#include "record_fixture.h"
#include "report.h"
#include "run/run_config.h"

namespace zentrik::testing {

// Builds the fixed pages that the golden test compares byte for byte. A builder fills a
// RecordInput with a configuration, targets and entries, has recordOf turn it into a record and
// passes that to renderHtml; goldenPages gathers the results in a fixed order. All input here is
// literal, so a changed number, label or entry changes the bytes of a page, and the file under
// tests/golden/ has to change with it. The name ties a page to its file.
struct GoldenPage {
  std::string name;  // tests/golden/<name>.html
  std::string html;
};

// The starting configuration of all the pages here. warningsRecord then switches quick on, so an
// edit made here reaches every golden file.
inline RunConfig benchmarkConfig() {
  RunConfig c;
  c.repeats = 3;
  c.measure.probes = "none";
  c.measure.minSeconds = 2.0;
  c.measure.minIters = 20;
  c.roles = {"cpu", "gpu", "npu"};
  return c;
}

// A history of one run that can serve as the base of the hero's change line: it is comparable, and
// its score_version is copied from the record, because delta passes over a run with another
// version.
inline Json previousRun(const Json& record, double score) {
  return Json::array({{{"id", "0b9d2c4e-1111-4a2b-8c3d-9e8f7a6b5c4d"},
                       {"comparable", true},
                       {"score_version", record["score_version"]},
                       {"score", score}}});
}

inline GoldenPage cpuOnlyPage() {
  RecordInput in;
  in.config = benchmarkConfig();
  in.targets = {makeTarget("cpu", "cpu", "CPU (ONNX Runtime)", {"cpu", "AMD Ryzen 9 7950X", ""})};
  // Three kinds of accuracy evidence, one per entry: none for gemm, a task metric with a
  // signal-to-noise figure for resnet50, and an eval block with its gate margin for bert_base. In
  // the Agreement cell 0.987 reads as 98.7% match and 0.99931 as tok cos 0.9993.
  in.entries = Json::array(
      {entryOf("onnxruntime:cpu", "cpu", "gemm_4096x4096x8", "fp32", statsOf(4.0, 270, 0.012)),
       entryOf("onnxruntime:cpu", "cpu", "resnet50", "fp32",
               statsOf(250, 8.2, 0.021,
                       {{"fidelity_task", {"argmax_agree", 0.987}}, {"fidelity_db", 41.27}})),
       entryOf("onnxruntime:cpu", "cpu", "bert_base", "int8",
               statsOf(60, 22, 0.018,
                       {{"gate_pass_strict", true},
                        {"eval", {{"token_cosine", 0.99931}, {"n", 64}}},
                        {"gate_margin", {{"bound", "token_cosine"}, {"slack", 0.0093}}}}))});
  Json record = recordOf(in);
  // makeTarget was given a device, so the key is taken out of the finished record. This must come
  // before renderHtml, since the page is about targets that carry no device facts.
  for (Json& t : record["targets"]) t.erase("device");
  return {"cpu_only", renderHtml(record, previousRun(record, 1.0))};
}

// Placement shared by two entries of the two-GPU page. The shares add up to 1, so the strip's
// titles read 90.0% and 10.0%, and cost_pct puts (4.5%) behind the Resize fallback.
inline Json gpuPlacement() {
  return {{"accel_pct", 96.0},
          {"segments",
           {{{"dev", "GPU"}, {"count", 118}, {"share", 0.9}},
            {{"dev", "CPU"}, {"count", 4}, {"share", 0.1}}}},
          {"fallback_top", {{{"op", "Resize"}, {"count", 2}, {"cost_pct", 4.5}}}},
          {"source", "ort-profile"},
          {"sync_count", 2}};
}

inline GoldenPage twoGpuPage() {
  RecordInput in;
  in.config = benchmarkConfig();
  // Both cards get the same kind and the same name; just the number after # in the last field
  // differs. With equal target labels as well, that field and the target id are what keep the two
  // apart.
  const auto card = [](const std::string& n) {
    return TargetDevice{"dgpu", "NVIDIA GeForce RTX 4090", "pci-10de-2684#" + n};
  };
  in.targets = {makeTarget("cpu", "cpu", "CPU (ONNX Runtime)", {"cpu", "AMD Ryzen 9 7950X", ""}),
                makeTarget("cuda-gpu-0", "gpu", "RTX 4090 (CUDA)", card("1")),
                makeTarget("cuda-gpu-1", "gpu", "RTX 4090 (CUDA)", card("2"))};
  // A percentage without segments: placementStrip returns an empty string for it, so these gemm
  // entries show no strip, unlike those that use gpuPlacement.
  const Json accel = {{"placement", {{"accel_pct", 99.5}}}};
  // Card 0 runs all three models and card 1 runs gemm alone, with 300 against 400. This gives the
  // page its weak card and a second GPU without real-network results.
  in.entries = Json::array(
      {entryOf("onnxruntime:cpu", "cpu", "gemm_4096x4096x8", "fp32", statsOf(4.0, 270, 0.012)),
       entryOf("onnxruntime:cuda-gpu-0", "gpu", "gemm_4096x4096x8", "fp16",
               statsOf(400, 270, 0.01, accel)),
       entryOf("onnxruntime:cuda-gpu-1", "gpu", "gemm_4096x4096x8", "fp16",
               statsOf(300, 270, 0.01, accel)),
       entryOf("onnxruntime:cpu", "cpu", "resnet50", "fp32", statsOf(250, 8.2, 0.021)),
       entryOf(
           "onnxruntime:cuda-gpu-0", "gpu", "resnet50", "fp16",
           statsOf(5000, 8.2, 0.015,
                   {{"placement", gpuPlacement()},
                    {"eval", {{"mean_kl", 0.01234}, {"flips", 2}, {"n_decisive", 400}, {"n", 500}}},
                    {"gate_margin", {{"bound", "mean_kl"}, {"slack", 0.0377}}}})),
       entryOf("onnxruntime:cpu", "cpu", "bert_base", "fp32", statsOf(40, 22, 0.018)),
       entryOf("onnxruntime:cuda-gpu-0", "gpu", "bert_base", "fp16",
               statsOf(1800, 22, 0.02, {{"placement", gpuPlacement()}}))});
  // The box figures are written by hand and agree with each other: card_tops 98.0 + 73.25 =
  // 171.25, and 171.25 / 189.0 gives the 90.608... of scaling_pct. The unit texts repeat the ids
  // made by card("1") and card("2"). Change one of these and the others must follow.
  in.extraScores["box"] = Json::parse(R"({"gpu": {"cards": 2, "pool": "nvidia",
      "model": "NVIDIA GeForce RTX 4090", "config": "fp16",
      "per_card": [{"unit": "pci-10de-2684#1"}, {"unit": "pci-10de-2684#2"}],
      "attempts": 3, "counted": 3, "tops": 171.25, "solo_sum_tops": 189.0,
      "scaling_pct": 90.6084656084656, "stable": true, "card_tops": [98.0, 73.25]}})");
  in.runtimes["onnxruntime"]["ep_devices"] = {"CPUExecutionProvider", "CUDAExecutionProvider"};
  const Json record = recordOf(in);
  return {"two_gpus", renderHtml(record, Json::array())};
}

// A quick run on battery power, which raises two of the notes at once. Both GPU engines name the
// same device id, so they are two engines on one card. The local-only engine, trt-rtx-gpu, has the
// larger gemm figure, 150 against 110, so a page without it loses more than an also-ran.
inline Json warningsRecord() {
  RecordInput in;
  in.config = benchmarkConfig();
  in.config.quick = true;
  in.system["on_ac_power"] = false;
  in.targets = {makeTarget("cpu", "cpu", "CPU (ONNX Runtime)", {"cpu", "AMD Ryzen 9 7950X", ""}),
                makeTarget("cuda-gpu", "gpu", "RTX 4070 Laptop (CUDA)",
                           {"dgpu", "NVIDIA GeForce RTX 4070 Laptop GPU", "pci-10de-2860"}),
                makeTarget("trt-rtx-gpu", "gpu", "RTX 4070 Laptop (TensorRT for RTX)",
                           {"dgpu", "NVIDIA GeForce RTX 4070 Laptop GPU", "pci-10de-2860"})};
  const Json accel = {{"placement", {{"accel_pct", 100.0}}}};
  in.entries = Json::array(
      {entryOf("onnxruntime:cpu", "cpu", "gemm_4096x4096x8", "fp32", statsOf(4.0, 270, 0.08)),
       entryOf("onnxruntime:cuda-gpu", "gpu", "gemm_4096x4096x8", "fp16",
               statsOf(110, 270, 0.02, accel)),
       entryOf("onnxruntime:trt-rtx-gpu", "gpu", "gemm_4096x4096x8", "fp16",
               statsOf(150, 270, 0.02, accel)),
       entryOf("onnxruntime:cpu", "cpu", "resnet50", "fp32", statsOf(250, 8.2, 0.09)),
       entryOf("onnxruntime:cpu", "cpu", "bert_base", "fp32", statsOf(40, 22, 0.03)),
       entryOf("onnxruntime:cuda-gpu", "gpu", "resnet50", "fp16", statsOf(2500, 8.2, 0.02, accel)),
       entryOf("onnxruntime:cuda-gpu", "gpu", "bert_base", "fp16", statsOf(700, 22, 0.02, accel))});
  return recordOf(in);
}

// The main page links to its shared copy by this name, so the text is part of the golden bytes and
// has to stay fixed.
inline const char* kSharedName = "20260301-140509_3f2a9c1e.shared.html";

// Both pages come from one record and one history. The main page gets the whole record and the
// link name; the shared page gets sharedView(record) and default options, so it has no link to a
// shared copy.
inline std::vector<GoldenPage> warningPages() {
  const Json record = warningsRecord();
  const Json history = previousRun(record, 30.0);
  RenderOptions main;
  main.sharedName = kSharedName;
  return {{"warnings_local_only", renderHtml(record, history, main)},
          {"warnings_shared", renderHtml(sharedView(record), history)}};
}

inline GoldenPage failuresPage() {
  RecordInput in;
  in.config = benchmarkConfig();
  in.targets = {
      makeTarget("cpu", "cpu", "CPU (ONNX Runtime)", {"cpu", "AMD Ryzen 9 7950X", ""}),
      makeTarget("vitisai-npu", "npu", "Ryzen AI NPU (Vitis AI)", {"npu", "AMD XDNA 2", ""})};
  // Both gemm entries carry figures but fail their gate, which leaves no verified peak and so no
  // Zentrik score. The NPU resnet50 entry keeps its result although attempt 2 crashed. The two
  // bert_base entries have null stats and say why under skipped or error.
  in.entries = Json::array(
      {entryOf("onnxruntime:cpu", "cpu", "gemm_4096x4096x8", "fp32",
               statsOf(4.0, 270, 0.012, {{"gate_pass", false}})),
       entryOf(
           "onnxruntime:vitisai-npu", "npu", "gemm_4096x4096x8", "int8",
           statsOf(150, 270, 0.02, {{"gate_pass", false}, {"placement", {{"accel_pct", 100.0}}}})),
       entryOf("onnxruntime:cpu", "cpu", "resnet50", "fp32", statsOf(250, 8.2, 0.021)),
       entryOf("onnxruntime:vitisai-npu", "npu", "resnet50", "int8",
               statsOf(900, 8.2, 0.02,
                       {{"placement", {{"accel_pct", 37.5}}},
                        {"burst_ms", 1.4234},
                        {"sustain_pct", 96.6},
                        {"fidelity_cos", 0.99876},
                        {"timed_check", false}}),
               {{"crashed_attempts", {{{"attempt", 2}, {"why", "worker exited with signal 11"}}}}}),
       entryOf("onnxruntime:cpu", "cpu", "bert_base", "fp32", nullptr,
               {{"skipped", "known crash: int8 attention on this driver"}}),
       entryOf("onnxruntime:vitisai-npu", "npu", "bert_base", "int8", nullptr,
               {{"error", "NativeBackendError: session creation failed"}})});
  const Json record = recordOf(in);
  return {"failures", renderHtml(record, Json::array())};
}

// The names must stay unique, because the golden test reads the expected file and writes a
// differing page by name. The warning pages are moved out of a temporary vector that lives until
// the loop ends.
inline std::vector<GoldenPage> goldenPages() {
  std::vector<GoldenPage> pages = {cpuOnlyPage(), twoGpuPage()};
  for (GoldenPage& p : warningPages()) pages.push_back(std::move(p));
  pages.push_back(failuresPage());
  return pages;
}

}  // namespace zentrik::testing
