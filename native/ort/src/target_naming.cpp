/*
 * Derives names, ids and default settings for execution-provider targets. Two fixed tables, one of
 * short names and one of default options and precisions, are searched by exact provider name. A
 * provider missing from the first gets a name made from its own; one missing from the second gets
 * null, and generic_precisions offers a list by role alone. The display-name and key functions
 * work on the short name passed to them, while fill_device_id writes into a target whose role must
 * already be set.
 */
#include "target_naming.h"

#include <cstdio>
#include <utility>

namespace zk {
namespace {

struct ShortName {
  std::string_view ep;
  std::string_view short_name;
};

constexpr ShortName kShortNames[] = {
    {"QNNExecutionProvider", "qnn"},           {"OpenVINOExecutionProvider", "openvino"},
    {"VitisAIExecutionProvider", "vitisai"},   {"DmlExecutionProvider", "dml"},
    {"CoreMLExecutionProvider", "coreml-ep"},  {"CPUExecutionProvider", "cpu"},
    {"CUDAExecutionProvider", "cuda"},         {"NvTensorRTRTXExecutionProvider", "trt-rtx"},
    {"MIGraphXExecutionProvider", "migraphx"},
};

// One row serves each role in its list with the same entry. A provider whose options differ by
// role has several rows, as CoreML does for npu and gpu.
struct DefaultsRow {
  std::string_view ep;
  std::vector<std::string_view> roles;
  provider_defaults_entry entry;
};

const std::vector<DefaultsRow>& defaults_table() {
  // Built once, on the first call, and never changed, so pointers into its rows stay valid
  // afterwards.
  static const std::vector<DefaultsRow> table = {
      {"QNNExecutionProvider",
       {"npu"},
       {{{"htp_performance_mode", "burst"}, {"htp_graph_finalization_optimization_mode", "3"}},
        {"a8w8", "a16w8", "w8", "w4", "fp16", "fp32"}}},
      {"OpenVINOExecutionProvider", {"npu", "gpu"}, {{}, {"fp16", "a8w8", "w8", "w4", "fp32"}}},
      {"VitisAIExecutionProvider", {"npu"}, {{}, {"xint8", "bfp16", "a8w8"}}},
      {"CoreMLExecutionProvider",
       {"npu"},
       {{{"MLComputeUnits", "CPUAndNeuralEngine"},
         {"ModelFormat", "MLProgram"},
         {"RequireStaticInputShapes", "1"}},
        {"fp16", "fp32", "a8w8"}}},
      {"CoreMLExecutionProvider",
       {"gpu"},
       {{{"MLComputeUnits", "CPUAndGPU"},
         {"ModelFormat", "MLProgram"},
         {"RequireStaticInputShapes", "1"}},
        {"fp16", "fp32"}}},
      {"CUDAExecutionProvider", {"gpu"}, {{}, {"fp16", "fp32", "tf32"}}},
  };
  return table;
}

// "dxgi" + "1" padded to 8 characters gives "dxgi00000001".
std::string padded(std::string_view prefix, const std::string& value, size_t width) {
  std::string out(prefix);
  // The width counts the value without the prefix and is a minimum: a longer value is kept whole,
  // never cut.
  if (value.size() < width) out.append(width - value.size(), '0');
  return out + value;
}

}  // namespace

const std::vector<std::string>& cpu_precisions() {
  static const std::vector<std::string> precisions = {"fp32", "a8w8", "w8", "w4", "xint8"};
  return precisions;
}

std::string provider_short_name(std::string_view ep_name) {
  for (const ShortName& row : kShortNames) {
    if (row.ep == ep_name) return std::string(row.short_name);
  }
  // Without the suffix, find gives npos and substr keeps the whole name.
  // "XnnpackExecutionProvider" becomes "xnnpack".
  std::string name(ep_name.substr(0, ep_name.find("ExecutionProvider")));
  for (char& c : name) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return name;
}

const provider_defaults_entry* provider_defaults(std::string_view ep_name, std::string_view role) {
  for (const DefaultsRow& row : defaults_table()) {
    if (row.ep != ep_name) continue;
    for (std::string_view r : row.roles) {
      // A row with the right provider but another role does not end the search: CoreML with "gpu"
      // passes over its first row and matches the second. The caller gets a pointer into the
      // static table and must not free it.
      if (r == role) return &row.entry;
    }
  }
  return nullptr;
}

std::vector<std::string> generic_precisions(std::string_view role) {
  if (role == "npu") return {"a8w8", "fp16"};
  return {"fp16", "fp32"};
}

std::string npu_display_name(std::string_view ep_name, std::string_view vendor) {
  if (ep_name == "QNNExecutionProvider") return "Qualcomm Hexagon NPU";
  if (ep_name == "OpenVINOExecutionProvider") return "Intel NPU";
  if (ep_name == "VitisAIExecutionProvider") return "AMD XDNA NPU";
  if (ep_name == "CoreMLExecutionProvider") return "Apple Neural Engine (ORT CoreML EP)";
  std::string name = std::string(vendor) + " NPU";
  // An empty vendor gives " NPU", and the leading space is removed to leave "NPU". The appended
  // text means that the string is not empty when front() is called.
  if (name.front() == ' ') name.erase(0, 1);
  return name;
}

std::string device_display_name(std::string_view role, std::string_view ep_name,
                                std::string_view short_name, std::string_view vendor,
                                std::string_view model) {
  // Carries the closing bracket, so each use below opens one: model "X1" with short name "cuda"
  // gives "X1 (cuda)".
  const std::string suffix = std::string(short_name) + ")";
  if (role == "npu") return npu_display_name(ep_name, vendor);
  if (role == "gpu") {
    if (!model.empty()) return std::string(model) + " (" + suffix;
    if (!vendor.empty()) return std::string(vendor) + " GPU (" + suffix;
    return "GPU (" + suffix;
  }
  if (ep_name == "CPUExecutionProvider") return "CPU (ONNX Runtime)";
  // Every role other than npu and gpu ends here, not only "cpu".
  return "CPU (" + suffix;
}

std::string device_target_key(std::string_view role, std::string_view ep_name,
                              std::string_view short_name) {
  // Only the built-in provider goes without the role: it gives "cpu", while OpenVINO in the cpu
  // role gives "openvino-cpu".
  if (role == "cpu" && ep_name == "CPUExecutionProvider") return std::string(short_name);
  return std::string(short_name) + "-" + std::string(role);
}

void fill_device_id(const DeviceView& device, EpTarget& target) {
  // The role decides before the PCI numbers, so a CPU device that reports them still gets "cpu".
  // When both numbers are zero on another role, target.id keeps its earlier value.
  if (target.role == "cpu") {
    target.id = "cpu";
  } else if (device.vendor_id != 0 || device.device_id != 0) {
    char id[32];
    // Four digits are a minimum: vendor 0x12 and device 0xabc give "pci-0012-0abc".
    std::snprintf(id, sizeof id, "pci-%04x-%04x", device.vendor_id, device.device_id);
    target.id = id;
  }
  // The first non-empty value wins, in the order bus id, DXGI number, LUID. The bus id is taken
  // unchanged; the others are padded with zeros, so that number 2 sorts before 10 as text. With
  // none of them, adapter_key is left as it was.
  if (std::string bus = device.meta("pci_bus_id"); !bus.empty()) {
    target.adapter_key = bus;
  } else if (std::string number = device.meta("DxgiAdapterNumber"); !number.empty()) {
    target.adapter_key = padded("dxgi", number, 8);
  } else if (std::string luid = device.meta("LUID"); !luid.empty()) {
    target.adapter_key = padded("luid", luid, 20);
  }
}

}  // namespace zk
