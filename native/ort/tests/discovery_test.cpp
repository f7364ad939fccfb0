// Targets from EP-device tables, device kinds, and the one-time discovery with its fallback and
// retry.
#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>

#include "discovery.h"

namespace zk {
namespace {

using Strings = std::vector<std::string>;

// Fills only what the targets are derived from in these tests. Both vendor texts keep their
// defaults, so a test about vendors sets them on the returned view.
DeviceView device(const char* ep, int32_t type, std::map<std::string, std::string> metadata = {},
                  uint32_t vendor_id = 0, uint32_t device_id = 0) {
  DeviceView view;
  view.ep_name = ep;
  view.hardware_type = type;
  view.metadata = std::move(metadata);
  view.vendor_id = vendor_id;
  view.device_id = device_id;
  return view;
}

// Reduces targets to their keys in list order, so one comparison checks selection, numbering and
// order together.
Strings keys(const std::vector<EpTarget>& targets) {
  Strings out;
  for (const EpTarget& t : targets) out.push_back(t.key);
  return out;
}

TEST(TargetsFromDevices, OnlyTheCpuDevice) {
  DeviceView cpu = device("CPUExecutionProvider", kHardwareCpu, {{"Description", "Ryzen 9  "}});
  // Both vendors are set to show the precedence: the hardware vendor is the one that reaches the
  // target.
  cpu.hardware_vendor = "AMD";
  cpu.ep_vendor = "Microsoft";
  const std::vector<EpTarget> targets = targets_from_device_views({cpu}, {});
  ASSERT_EQ(targets.size(), 1u);
  const EpTarget& t = targets[0];
  EXPECT_EQ(t.key, "cpu");
  EXPECT_EQ(t.role, "cpu");
  EXPECT_EQ(t.name, "CPU (ONNX Runtime)");
  EXPECT_EQ(t.kind, "cpu");
  EXPECT_EQ(t.id, "cpu");
  EXPECT_EQ(t.vendor, "AMD");
  EXPECT_EQ(t.model, "Ryzen 9");  // trailing blanks removed
  EXPECT_EQ(t.precisions, (Strings{"fp32", "a8w8", "w8", "w4", "xint8"}));
}

TEST(TargetsFromDevices, SkippedProvidersAndHardwareTypes) {
  // Five of the six devices must drop out. WebGpu and NvTensorRTRTX are skipped by provider,
  // WebGpu even on a CPU; DirectML is skipped for the hardware types 3 and -1. The survivor gets
  // the plain key dml-gpu, so skipped devices do not use up a number.
  const std::vector<EpTarget> targets = targets_from_device_views(
      {device("WebGpuExecutionProvider", kHardwareGpu),
       device("NvTensorRTRTXExecutionProvider", kHardwareGpu),
       device("WebGpuExecutionProvider", kHardwareCpu), device("DmlExecutionProvider", 3),
       device("DmlExecutionProvider", -1), device("DmlExecutionProvider", kHardwareGpu)},
      {});
  EXPECT_EQ(keys(targets), (Strings{"dml-gpu"}));
}

TEST(TargetsFromDevices, PrecisionsOptionsAndVendors) {
  DeviceView qnn = device("QNNExecutionProvider", kHardwareNpu);
  qnn.hardware_vendor = "";
  qnn.ep_vendor = "Qualcomm";
  DeviceView qnn_gpu = device("QNNExecutionProvider", kHardwareGpu);
  DeviceView dml_npu = device("DmlExecutionProvider", kHardwareNpu);
  DeviceView ov_cpu = device("OpenVINOExecutionProvider", kHardwareCpu);
  // The OpenVINO entry is a trap: its only device here is a CPU, so the option must not turn up in
  // that target.
  const ExtraProviderOptions extra = {
      {"QNNExecutionProvider", {{"backend_path", "/opt/qnn/libQnnHtp.so"}, {"a", "2"}}},
      {"OpenVINOExecutionProvider", {{"x", "1"}}},
  };
  const std::vector<EpTarget> targets =
      targets_from_device_views({qnn, qnn_gpu, dml_npu, ov_cpu}, extra);
  ASSERT_EQ(targets.size(), 4u);

  EXPECT_EQ(targets[0].vendor, "Qualcomm");  // an empty hardware vendor gives way to the EP's
  EXPECT_EQ(targets[0].name, "Qualcomm Hexagon NPU");
  EXPECT_EQ(targets[0].precisions, (Strings{"a8w8", "a16w8", "w8", "w4", "fp16", "fp32"}));
  // The provider's own options come first and the extra ones follow in the order given, with
  // backend_path before a, so they are not sorted by name.
  EXPECT_EQ(targets[0].provider_options,
            (ProviderOptions{{"htp_performance_mode", "burst"},
                             {"htp_graph_finalization_optimization_mode", "3"},
                             {"backend_path", "/opt/qnn/libQnnHtp.so"},
                             {"a", "2"}}));

  EXPECT_EQ(targets[1].key, "qnn-gpu");
  EXPECT_TRUE(targets[1].provider_options.empty());  // extra options go to npu targets only
  EXPECT_EQ(targets[1].precisions, (Strings{"fp16", "fp32"}));

  EXPECT_EQ(targets[2].precisions, (Strings{"a8w8", "fp16"}));
  EXPECT_EQ(targets[2].name, "NPU");
  EXPECT_EQ(targets[3].key, "openvino-cpu");
  EXPECT_TRUE(targets[3].provider_options.empty());
  EXPECT_EQ(targets[3].precisions, (Strings{"fp32", "a8w8", "w8", "w4", "xint8"}));
}

TEST(DeviceKind, GpuKindsFromMetadata) {
  using Meta = std::map<std::string, std::string>;
  struct Case {
    Meta metadata;
    uint32_t vendor_id;
    const char* kind;
  };
  // The rows show which rule wins. A virtual flag of exactly "1", the basic render driver or one
  // of two vendor ids gives "gpu" even when Discrete is "1". Next, Discrete counts only as "1" or
  // "0"; with "true" the video memory decides, so 8192 gives "dgpu". Memory splits at 2048: 2047
  // is "igpu", and text without a number is "igpu" too. With neither value usable the kind stays
  // "gpu".
  const Case cases[] = {
      {{{"Discrete", "1"}}, 0x10de, "dgpu"},
      {{{"Discrete", "0"}}, 0x8086, "igpu"},
      {{{"Discrete", "1"}, {"Description", "Microsoft Basic Render Driver"}}, 0x10de, "gpu"},
      {{{"Discrete", "1"}, {"is_virtual", "1"}}, 0x10de, "gpu"},
      {{{"Discrete", "1"}}, 0x15AD, "gpu"},
      {{{"Discrete", "1"}}, 0x1AF4, "gpu"},
      {{{"Discrete", "1"}, {"is_virtual", "true"}}, 0x10de, "dgpu"},
      {{{"DxgiVideoMemory", "2048"}}, 0x10de, "dgpu"},
      {{{"DxgiVideoMemory", " 2048 MB"}}, 0x10de, "dgpu"},
      {{{"DxgiVideoMemory", "2047"}}, 0x10de, "igpu"},
      {{{"DxgiVideoMemory", "lots"}}, 0x10de, "igpu"},
      {{{"Discrete", "true"}, {"DxgiVideoMemory", "8192"}}, 0x10de, "dgpu"},
      {{{"Discrete", "true"}}, 0x10de, "gpu"},
      {{}, 0x10de, "gpu"},
  };
  for (const Case& c : cases) {
    EpTarget target;
    // The role has to be set before the call, since the kind depends on it: the same Discrete
    // entry that makes a gpu "dgpu" leaves the npu below as plain "npu".
    target.role = "gpu";
    fill_device_kind(device("DmlExecutionProvider", kHardwareGpu, c.metadata, c.vendor_id), target);
    EXPECT_EQ(target.kind, c.kind) << ::testing::PrintToString(c.metadata) << " " << c.vendor_id;
  }
  EpTarget npu;
  npu.role = "npu";
  fill_device_kind(device("QNNExecutionProvider", kHardwareNpu, {{"Discrete", "1"}}), npu);
  EXPECT_EQ(npu.kind, "npu");
}

TEST(TargetsFromDevices, GpusAreNamedAndNumbered) {
  DeviceView first = device(
      "DmlExecutionProvider", kHardwareGpu,
      {{"Description", "NVIDIA GeForce RTX 4090"}, {"pci_bus_id", "0000:02:00.0"}}, 0x10de, 0x2684);
  // The same card model in another slot, with the lower bus address but second in the list.
  DeviceView second = first;
  second.metadata["pci_bus_id"] = "0000:01:00.0";
  const std::vector<EpTarget> targets = targets_from_device_views({first, second}, {});
  ASSERT_EQ(targets.size(), 2u);
  // Targets keep the order of the devices, while the numbers follow the bus address: 0000:02:00.0
  // is listed first and still becomes number 2. Number 1 has no suffix in its key but does have
  // one in its id, so an id does not depend on the order in which the runtime lists the cards.
  EXPECT_EQ(targets[0].name, "NVIDIA GeForce RTX 4090 (dml) #2");
  EXPECT_EQ(targets[0].key, "dml-gpu-2");
  EXPECT_EQ(targets[0].id, "pci-10de-2684#2");
  EXPECT_EQ(targets[1].key, "dml-gpu");
  EXPECT_EQ(targets[1].id, "pci-10de-2684#1");
}

// A discovery over a scripted machine, counting what it was asked.
struct ScriptedMachine {
  int prepares = 0;
  // How many of the coming prepare calls throw; each failure uses up one, after which prepare
  // succeeds.
  int failing_prepares = 0;
  int enumerations = 0;
  // Unset means that the devices could not be listed, which is not the same as an empty list.
  std::optional<std::vector<DeviceView>> devices;
  bool devices_throw = false;
  Strings providers = {"CPUExecutionProvider"};

  // The callables capture this, so the machine must outlive the discovery built from them and must
  // not move. Their order is fixed by DiscoverySources: prepare, devices, provider names, extra
  // options.
  DiscoverySources sources() {
    return {
        [this] {
          ++prepares;
          if (failing_prepares > 0) {
            --failing_prepares;
            throw std::runtime_error("no environment");
          }
        },
        [this]() -> std::optional<std::vector<DeviceView>> {
          // Counted before the possible throw, so a failed enumeration counts as well.
          ++enumerations;
          if (devices_throw) throw std::length_error("device table too long");
          return devices;
        },
        [this] { return providers; },
        [] { return ExtraProviderOptions{}; },
    };
  }
};

TEST(TargetDiscovery, DiscoversOnceAndPublishesInTargetOrder) {
  ScriptedMachine machine;
  machine.devices = std::vector<DeviceView>{
      device("QNNExecutionProvider", kHardwareNpu), device("CPUExecutionProvider", kHardwareCpu),
      device("DmlExecutionProvider", kHardwareGpu, {{"Description", "A"}}, 1, 1),
      device("DmlExecutionProvider", kHardwareGpu, {{"Description", "B"}}, 2, 2)};
  TargetDiscovery discovery(machine.sources());
  const std::vector<EpTarget>& first = discovery.targets();
  // Equal addresses show that the second call returns the stored list and not an equal copy, which
  // is why callers may keep pointers into it.
  EXPECT_EQ(&first, &discovery.targets());
  EXPECT_EQ(machine.enumerations, 1);
  // The devices came as npu, cpu, gpu, gpu. The published list puts the cpu first, then the gpus,
  // then the npu, and keeps A ahead of B.
  EXPECT_EQ(keys(first), (Strings{"cpu", "dml-gpu", "dml-gpu-2", "qnn-npu"}));
  EXPECT_EQ(first[1].name, "A (dml)");
  // A lookup returns the element of the published list itself, and keys are compared with their
  // case.
  EXPECT_EQ(discovery.find("dml-gpu-2"), &first[2]);
  EXPECT_EQ(discovery.find("DML-GPU"), nullptr);
  EXPECT_EQ(discovery.reason(), "");
}

TEST(TargetDiscovery, FallsBackToProviderNamesWhenDevicesGiveNothing) {
  ScriptedMachine listing_fails;  // the runtime reports an error listing its devices
  listing_fails.providers = {"DmlExecutionProvider", "CPUExecutionProvider"};
  ScriptedMachine building_throws;
  building_throws.devices_throw = true;
  building_throws.providers = listing_fails.providers;
  ScriptedMachine only_skipped;
  // Here the listing works, but its one device is of a skipped provider, so no target is left.
  only_skipped.devices = std::vector<DeviceView>{device("WebGpuExecutionProvider", kHardwareGpu)};
  only_skipped.providers = listing_fails.providers;
  for (ScriptedMachine* machine : {&listing_fails, &building_throws, &only_skipped}) {
    TargetDiscovery discovery(machine->sources());
    // All three causes end in the same list. The cpu target leads although DirectML is named
    // first, and the key is dml without a role, because a provider name alone does not identify a
    // device.
    EXPECT_EQ(keys(discovery.targets()), (Strings{"cpu", "dml"}));
    EXPECT_FALSE(discovery.targets()[1].ep_device);
  }
}

TEST(TargetDiscovery, AFailedDiscoveryIsRepeatedByTheNextCaller) {
  ScriptedMachine machine;
  machine.failing_prepares = 1;
  machine.devices = std::vector<DeviceView>{device("CPUExecutionProvider", kHardwareCpu)};
  TargetDiscovery discovery(machine.sources());
  EXPECT_THROW(discovery.targets(), std::runtime_error);
  // Prepare runs before the enumeration, so its failure leaves the devices untouched. The second
  // call starts again from prepare, and the third is served from the stored result, which keeps
  // the count at 2.
  EXPECT_EQ(machine.enumerations, 0);
  EXPECT_EQ(keys(discovery.targets()), (Strings{"cpu"}));
  EXPECT_EQ(machine.prepares, 2);
  EXPECT_EQ(keys(discovery.targets()), (Strings{"cpu"}));
  EXPECT_EQ(machine.prepares, 2);
}

TEST(TargetDiscovery, ConcurrentFirstCallersShareOneDiscovery) {
  ScriptedMachine machine;
  machine.devices = std::vector<DeviceView>{device("CPUExecutionProvider", kHardwareCpu)};
  TargetDiscovery discovery(machine.sources());
  std::vector<std::thread> callers;
  // Sized before the threads start: each one writes its own element, and the vector never
  // reallocates under them.
  std::vector<const std::vector<EpTarget>*> seen(8);
  for (size_t i = 0; i < seen.size(); ++i) {
    // The index is captured by value, because the loop changes i while the thread may still be
    // starting.
    callers.emplace_back([&, i] { seen[i] = &discovery.targets(); });
  }
  for (std::thread& caller : callers) caller.join();
  // The counter is a plain int, read only after all joins. One prepare for eight callers means
  // that the others waited for the first discovery and took over its list.
  EXPECT_EQ(machine.prepares, 1);
  for (const auto* list : seen) EXPECT_EQ(list, seen[0]);
}

}  // namespace
}  // namespace zk
