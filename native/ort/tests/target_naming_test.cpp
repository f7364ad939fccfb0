// Short names, default options and precisions, display names, keys and device identities.
#include <gtest/gtest.h>

#include "target_naming.h"

namespace zk {
namespace {

using Strings = std::vector<std::string>;

// Fixed names and the derived rule are both covered. "coreml-ep" and "trt-rtx" cannot be derived,
// since cutting and lowering would give "coreml" and "nvtensorrtrtx". The suffix is matched
// case-sensitively too, so the all-lowercase CUDA name keeps its full length.
TEST(ProviderShortName, TableNamesAndDerivedNames) {
  const std::pair<const char*, const char*> cases[] = {
      {"QNNExecutionProvider", "qnn"},
      {"OpenVINOExecutionProvider", "openvino"},
      {"VitisAIExecutionProvider", "vitisai"},
      {"DmlExecutionProvider", "dml"},
      {"CoreMLExecutionProvider", "coreml-ep"},
      {"CPUExecutionProvider", "cpu"},
      {"CUDAExecutionProvider", "cuda"},
      {"NvTensorRTRTXExecutionProvider", "trt-rtx"},
      {"MIGraphXExecutionProvider", "migraphx"},
      {"FooExecutionProvider", "foo"},
      {"Acme", "acme"},
      {"AcmeExecutionProviderV2", "acme"},                 // cut at the first occurrence
      {"cudaexecutionprovider", "cudaexecutionprovider"},  // the table is case-sensitive
      {"ÄBC", "Äbc"},                                      // only ASCII letters are lowered
  };
  for (const auto& [ep, expected] : cases) EXPECT_EQ(provider_short_name(ep), expected) << ep;
}

// The lookup takes the provider's full name plus a role and answers with a pointer, null when the
// pair has no entry. Comparing two such pointers, as done for OpenVINO, therefore checks for the
// same entry and not merely for equal contents.
TEST(ProviderDefaults, EntriesByProviderAndRole) {
  const provider_defaults_entry* qnn = provider_defaults("QNNExecutionProvider", "npu");
  ASSERT_NE(qnn, nullptr);
  EXPECT_EQ(qnn->provider_options,
            (ProviderOptions{{"htp_performance_mode", "burst"},
                             {"htp_graph_finalization_optimization_mode", "3"}}));
  // Vector equality includes the order, so moving a precision within the list fails here as much
  // as removing one.
  EXPECT_EQ(qnn->precisions, (Strings{"a8w8", "a16w8", "w8", "w4", "fp16", "fp32"}));

  // OpenVINO shares one entry between its NPU and GPU.
  EXPECT_EQ(provider_defaults("OpenVINOExecutionProvider", "npu"),
            provider_defaults("OpenVINOExecutionProvider", "gpu"));
  // A missing entry has to end the test here, because the next expectation dereferences the
  // result.
  ASSERT_NE(provider_defaults("CoreMLExecutionProvider", "gpu"), nullptr);
  EXPECT_EQ(provider_defaults("CoreMLExecutionProvider", "gpu")->provider_options.front(),
            (ProviderOption{"MLComputeUnits", "CPUAndGPU"}));
  EXPECT_EQ(provider_defaults("CoreMLExecutionProvider", "npu")->provider_options.front(),
            (ProviderOption{"MLComputeUnits", "CPUAndNeuralEngine"}));
  EXPECT_EQ(provider_defaults("CUDAExecutionProvider", "gpu")->precisions,
            (Strings{"fp16", "fp32", "tf32"}));

  // These pairs cover a known provider in a role it has no entry for, a role in the wrong case
  // ("NPU" finds nothing where "npu" does) and an unknown provider.
  const std::pair<const char*, const char*> without[] = {
      {"QNNExecutionProvider", "gpu"},      {"DmlExecutionProvider", "gpu"},
      {"OpenVINOExecutionProvider", "cpu"}, {"CUDAExecutionProvider", "npu"},
      {"QNNExecutionProvider", "NPU"},      {"AcmeExecutionProvider", "npu"},
  };
  for (const auto& [ep, role] : without)
    EXPECT_EQ(provider_defaults(ep, role), nullptr) << ep << role;

  EXPECT_EQ(generic_precisions("npu"), (Strings{"a8w8", "fp16"}));
  EXPECT_EQ(generic_precisions("gpu"), (Strings{"fp16", "fp32"}));
  EXPECT_EQ(cpu_precisions(), (Strings{"fp32", "a8w8", "w8", "w4", "xint8"}));
}

// An NPU name leaves the model out, so "X1" from Acme Corp is just "Acme Corp NPU". A GPU name
// prefers the model, then "<vendor> GPU", then "GPU", and adds the short name in parentheses. Keys
// join short name and role, except that the CPU provider on the cpu role gives plain "cpu" and not
// "cpu-cpu".
TEST(TargetNames, DisplayNamesAndKeysByRole) {
  struct Case {
    const char* role;
    const char* ep;
    const char* vendor;
    const char* model;
    const char* name;
    const char* key;
  };
  const Case cases[] = {
      {"npu", "QNNExecutionProvider", "Qualcomm", "", "Qualcomm Hexagon NPU", "qnn-npu"},
      {"npu", "OpenVINOExecutionProvider", "Intel", "", "Intel NPU", "openvino-npu"},
      {"npu", "VitisAIExecutionProvider", "", "", "AMD XDNA NPU", "vitisai-npu"},
      {"npu", "CoreMLExecutionProvider", "", "", "Apple Neural Engine (ORT CoreML EP)",
       "coreml-ep-npu"},
      {"npu", "AcmeExecutionProvider", "Acme Corp", "X1", "Acme Corp NPU", "acme-npu"},
      {"npu", "AcmeExecutionProvider", "", "X1", "NPU", "acme-npu"},
      {"gpu", "AcmeExecutionProvider", "Acme", "X1", "X1 (acme)", "acme-gpu"},
      {"gpu", "DmlExecutionProvider", "NVIDIA", "", "NVIDIA GPU (dml)", "dml-gpu"},
      {"gpu", "DmlExecutionProvider", "", "", "GPU (dml)", "dml-gpu"},
      {"cpu", "CPUExecutionProvider", "AMD", "Ryzen", "CPU (ONNX Runtime)", "cpu"},
      {"cpu", "OpenVINOExecutionProvider", "Intel", "", "CPU (openvino)", "openvino-cpu"},
  };
  for (const Case& c : cases) {
    // The short name comes from the real function, so a changed short name also shows up in the
    // names and keys expected here.
    const std::string short_name = provider_short_name(c.ep);
    EXPECT_EQ(device_display_name(c.role, c.ep, short_name, c.vendor, c.model), c.name) << c.ep;
    EXPECT_EQ(device_target_key(c.role, c.ep, short_name), c.key) << c.ep;
  }
}

TEST(DeviceIdentity, IdsAndAdapterKeys) {
  struct Case {
    const char* role;
    uint32_t vendor_id;
    uint32_t device_id;
    std::map<std::string, std::string> metadata;
    const char* id;
    const char* adapter_key;
  };
  // Ids print both numbers in lowercase hex with at least four digits: 0x1 becomes 0001, while
  // 0x12345 keeps all five. The cpu role ignores the numbers, and two zeros give an empty id. For
  // the adapter key, the PCI bus id and the DXGI number each win over a LUID present beside them.
  // The DXGI number is padded to eight digits, so "1" becomes 00000001 and the nine-digit value
  // stays whole. Blank metadata values yield no key.
  const Case cases[] = {
      {"cpu", 0x1022, 0x1234, {}, "cpu", ""},
      {"gpu",
       0x10de,
       0x2684,
       {{"pci_bus_id", "0000:01:00.0"}, {"LUID", "7"}},
       "pci-10de-2684",
       "0000:01:00.0"},
      {"gpu",
       0x8086,
       0x7d55,
       {{"DxgiAdapterNumber", "1"}, {"LUID", "7"}},
       "pci-8086-7d55",
       "dxgi00000001"},
      {"gpu", 0x1, 0x2, {{"DxgiAdapterNumber", "123456789"}}, "pci-0001-0002", "dxgi123456789"},
      {"npu", 0, 0x2, {{"LUID", "42"}}, "pci-0000-0002", "luid00000000000000000042"},
      {"npu", 0, 0, {{"pci_bus_id", ""}, {"DxgiAdapterNumber", ""}}, "", ""},
      {"gpu", 0x12345, 0xabcdef, {}, "pci-12345-abcdef", ""},
  };
  for (const Case& c : cases) {
    DeviceView device;
    device.vendor_id = c.vendor_id;
    device.device_id = c.device_id;
    device.metadata = c.metadata;
    EpTarget target;
    target.role = c.role;
    // The role must be set before this call, since the id depends on it; both results are written
    // into the same target.
    fill_device_id(device, target);
    EXPECT_EQ(target.id, c.id);
    EXPECT_EQ(target.adapter_key, c.adapter_key) << c.id;
  }
}

}  // namespace
}  // namespace zk
