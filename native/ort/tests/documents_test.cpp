// The targets and versions documents written from given targets, devices and registrations.
#include <gtest/gtest.h>

#include "documents.h"
#include "fallback_table.h"

namespace zk {
namespace {

TEST(TargetsDocument, DeviceTargetsAndFallbackTargets) {
  EpTarget device_target;
  device_target.key = "qnn-npu";
  device_target.role = "npu";
  device_target.name = "Qualcomm Hexagon NPU";
  device_target.vendor = "Qualcomm";
  device_target.ep = "QNNExecutionProvider";
  device_target.precisions = {"a8w8", "fp16"};
  device_target.provider_options = {{"a", "1"}, {"a", "2"}, {"q\"", "\x1f"}};
  // Not a real device, only a non-null address that makes device_api true. Writing the document
  // must not follow it.
  device_target.ep_device = reinterpret_cast<const OrtEpDevice*>(&device_target);
  device_target.kind = "npu";
  device_target.model = "Hexagon";
  device_target.id = "pci-0000-0001";
  device_target.adapter_key = "never reported";
  // Index 1, because another target precedes the DirectML one even though only that provider is
  // named.
  const EpTarget fallback = targets_from_provider_names({"DmlExecutionProvider"})[1];

  const CpuThreads machine = plan_cpu_threads({0, 1, 2, 3}, 4);
  // The fallback target has no device object, and neither target belongs to the CPU provider, so
  // the thread plan leaves no trace. The R"j( form is needed where the text itself contains )" as
  // after "GPU (DirectML)", which would end an ordinary raw string.
  EXPECT_EQ(targets_document({device_target, fallback}, machine),
            R"([{"key":"qnn-npu","role":"npu","name":"Qualcomm Hexagon NPU","vendor":"Qualcomm",)"
            R"("precisions":["a8w8","fp16"],)"
            R"("device":{"kind":"npu","model":"Hexagon","id":"pci-0000-0001"},)"
            R"("options":{"ep":"QNNExecutionProvider","device_api":true,)"
            R"("provider_options":{"a":"1","a":"2","q\"":"\u001f"}}},)"
            R"j({"key":"dml","role":"gpu","name":"GPU (DirectML)","vendor":"",)j"
            R"("precisions":["fp16","w8","w4","fp32"],)"
            R"("options":{"ep":"DmlExecutionProvider","device_api":false,)"
            R"("provider_options":{"device_id":"0"}}}])");
  EXPECT_EQ(targets_document({}, machine), "[]");
}

TEST(TargetsDocument, TheCpuProvidersTargetSaysWhatItsSessionsRunOn) {
  EpTarget cpu;
  cpu.key = "cpu";
  cpu.role = "cpu";
  cpu.name = "CPU (ONNX Runtime)";
  cpu.ep = "CPUExecutionProvider";
  cpu.precisions = {"fp32"};
  // The part shared by all cases. It stops after the comma that follows provider_options, and each
  // case supplies the threads object and the closing brackets.
  const std::string head =
      R"j([{"key":"cpu","role":"cpu","name":"CPU (ONNX Runtime)","vendor":"","precisions":["fp32"],)j"
      R"("options":{"ep":"CPUExecutionProvider","device_api":false,"provider_options":{},)";
  struct Case {
    std::vector<int> mask;
    int online;
    const char* threads;
  };
  // A planned count of 0 is written as null. Eight CPUs of eight online give null, two of fifteen
  // give 2, and the mask 0,2-4,7 gives 5, the number of CPUs and not of ranges. An unreadable mask
  // gives an empty list and null.
  const Case cases[] = {
      {{0, 1, 2, 3, 4, 5, 6, 7}, 8, R"("threads":{"cpus":"0-7","intra_op_threads":null}}}])"},
      {{8, 9}, 15, R"("threads":{"cpus":"8-9","intra_op_threads":2}}}])"},
      {{0, 2, 3, 4, 7}, 15, R"("threads":{"cpus":"0,2-4,7","intra_op_threads":5}}}])"},
      {{}, 15, R"("threads":{"cpus":"","intra_op_threads":null}}}])"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(targets_document({cpu}, plan_cpu_threads(c.mask, c.online)), head + c.threads);
  }
}

// The version is optional because a device may not report one; it is then written as nothing after
// the last colon, as in "WebGpuExecutionProvider:GPU:".
DeviceView ep_device(const char* ep, int32_t type, std::optional<std::string> version) {
  DeviceView view;
  view.ep_name = ep;
  view.hardware_type = type;
  view.ep_version = std::move(version);
  return view;
}

TEST(VersionsDocument, EpDevicesAndPluginLibraries) {
  // The list is deliberately unsorted and holds one entry twice. The document sorts the texts and
  // drops the repeat, and it writes the unknown hardware type 7 as CPU, so five devices give four
  // entries.
  const std::vector<DeviceView> devices = {
      ep_device("CPUExecutionProvider", kHardwareCpu, "1.30.0"),
      ep_device("WebGpuExecutionProvider", kHardwareGpu, std::nullopt),
      ep_device("AcmeExecutionProvider", kHardwareNpu, "2.0"),
      ep_device("AcmeExecutionProvider", kHardwareNpu, "2.0"),
      ep_device("AcmeExecutionProvider", 7, "2.0"),
  };
  const std::string head = R"({"onnxruntime":"1.30.0","providers":["CPUExecutionProvider"])";
  const std::string listed =
      R"(,"ep_devices":["AcmeExecutionProvider:CPU:2.0","AcmeExecutionProvider:NPU:2.0",)"
      R"("CPUExecutionProvider:CPU:1.30.0","WebGpuExecutionProvider:GPU:"])";
  const std::vector<std::string> providers = {"CPUExecutionProvider"};

  EXPECT_EQ(versions_document("1.30.0", providers, devices, {}), head + listed + "}");
  // Devices that could not be listed leave the key out, while an empty list below is written as
  // []. A reader can therefore tell the two apart.
  EXPECT_EQ(versions_document("1.30.0", providers, std::nullopt, {}), head + "}");
  EXPECT_EQ(versions_document("1.30.0", providers, std::vector<DeviceView>{}, {}),
            head + R"(,"ep_devices":[]})");
  EXPECT_EQ(
      versions_document("1.30.0", providers, std::nullopt, {{}, {"Acme: cannot load libacme.so"}}),
      head + R"(,"plugin_eps":{"registered":[],"error":"Acme: cannot load libacme.so"}})");
  // Several errors are joined with "; " into one text, while the registered names stay a list in
  // their given order.
  EXPECT_EQ(versions_document("1.30.0", providers, std::nullopt,
                              {{"QNNExecutionProvider", "Acme"}, {"a: x", "b: y"}}),
            head + R"(,"plugin_eps":{"registered":["QNNExecutionProvider","Acme"],)"
                   R"("error":"a: x; b: y"}})");
}

TEST(PluginEps, NothingToReportGivesNoObject) {
  // An empty text, not an empty object, stands for nothing to report; it goes with the versions
  // document having no plugin_eps key when there are neither providers nor errors.
  EXPECT_EQ(plugin_eps_json({}), "");
  EXPECT_EQ(plugin_eps_json({{"Acme"}, {}}), R"({"registered":["Acme"],"error":null})");
  ProviderRegistration state;
  state.registered_providers = {"One"};
  state.registration_errors = {"Two: failed"};
  // The snapshot carries both lists over from the registration state, so a partly failed
  // registration shows its success and its error side by side.
  EXPECT_EQ(plugin_eps_json(plugin_eps_snapshot(state)),
            R"({"registered":["One"],"error":"Two: failed"})");
}

}  // namespace
}  // namespace zk
