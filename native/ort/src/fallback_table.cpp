/*
 * Builds a target list from nothing but provider names, and puts target lists into role order. The
 * list comes out with the CPU first and then in table order, where NPU rows can precede GPU rows,
 * so sort_targets is a separate step. With the QNN and CUDA providers available the keys are cpu,
 * qnn, cuda, and after sorting cpu, cuda, qnn.
 */
#include "fallback_table.h"

#include <algorithm>

#include "target_naming.h"

namespace zk {

const std::vector<known_provider_row>& known_provider_table() {
  // Built once, on the first call, and shared by reference. OpenVINO and CoreML have two rows
  // each, so one provider name can yield two targets that differ in key, role and device options.
  // Row order matters, because it survives sorting within a role.
  static const std::vector<known_provider_row> table = {
      {"QNNExecutionProvider",
       "npu",
       "qnn",
       "Qualcomm Hexagon NPU",
       {{"backend_path", "libQnnHtp.so"},
        {"htp_performance_mode", "burst"},
        {"htp_graph_finalization_optimization_mode", "3"}},
       {"a8w8", "a16w8", "w8", "w4", "fp16", "fp32"}},
      {"OpenVINOExecutionProvider",
       "npu",
       "openvino-npu",
       "Intel NPU (OpenVINO)",
       {{"device_type", "NPU"}},
       {"fp16", "a8w8", "w8", "w4", "fp32"}},
      {"OpenVINOExecutionProvider",
       "gpu",
       "openvino-gpu",
       "Intel GPU (OpenVINO)",
       {{"device_type", "GPU"}},
       {"fp16", "a8w8", "w8", "w4", "fp32"}},
      {"VitisAIExecutionProvider",
       "npu",
       "vitisai",
       "AMD XDNA NPU (Vitis AI)",
       {},
       {"xint8", "bfp16", "a8w8"}},
      {"DmlExecutionProvider",
       "gpu",
       "dml",
       "GPU (DirectML)",
       {{"device_id", "0"}},
       {"fp16", "w8", "w4", "fp32"}},
      {"CoreMLExecutionProvider",
       "npu",
       "coreml-ep-npu",
       "Apple Neural Engine (ORT CoreML EP)",
       {{"MLComputeUnits", "CPUAndNeuralEngine"},
        {"ModelFormat", "MLProgram"},
        {"RequireStaticInputShapes", "1"}},
       {"fp16", "fp32", "a8w8"}},
      {"CoreMLExecutionProvider",
       "gpu",
       "coreml-ep-gpu",
       "Apple GPU (ORT CoreML EP)",
       {{"MLComputeUnits", "CPUAndGPU"},
        {"ModelFormat", "MLProgram"},
        {"RequireStaticInputShapes", "1"}},
       {"fp16", "fp32"}},
      {"CUDAExecutionProvider", "gpu", "cuda", "NVIDIA GPU (CUDA)", {}, {"fp16", "fp32", "tf32"}},
  };
  return table;
}

std::vector<EpTarget> targets_from_provider_names(const std::vector<std::string>& available) {
  std::vector<EpTarget> targets;
  EpTarget cpu;
  cpu.key = "cpu";
  cpu.role = "cpu";
  cpu.name = "CPU (ONNX Runtime)";
  cpu.ep = "CPUExecutionProvider";
  cpu.precisions = cpu_precisions();
  targets.push_back(std::move(cpu));
  for (const known_provider_row& row : known_provider_table()) {
    // The loop runs over the table and not over `available`, so repeated names add no second
    // target and unknown names are ignored. The comparison is exact, including case.
    if (std::find(available.begin(), available.end(), row.ep) == available.end()) continue;
    EpTarget target;
    target.key = row.key;
    target.role = row.role;
    target.name = row.name;
    target.ep = row.ep;
    target.provider_options = row.provider_options;
    target.precisions = row.precisions;
    targets.push_back(std::move(target));
  }
  return targets;
}

int role_rank(std::string_view role) {
  if (role == "cpu") return 0;
  if (role == "gpu") return 1;
  return 2;
}

void sort_targets(std::vector<EpTarget>& targets) {
  // Stability keeps the incoming order among equal ranks: openvino-gpu stays ahead of dml, which a
  // plain std::sort would not guarantee.
  std::stable_sort(targets.begin(), targets.end(), [](const EpTarget& a, const EpTarget& b) {
    return role_rank(a.role) < role_rank(b.role);
  });
}

}  // namespace zk
