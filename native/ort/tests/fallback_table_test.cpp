// The fallback list from the runtime's built-in providers, and the order of target lists.
#include <gtest/gtest.h>

#include "fallback_table.h"

namespace zk {
namespace {

using Strings = std::vector<std::string>;

Strings keys(const std::vector<EpTarget>& targets) {
  Strings out;
  for (const EpTarget& t : targets) out.push_back(t.key);
  return out;
}

// Runs the two steps in turn, rows for the available names and then the sort by role, so the
// expected lists below show the final order and not the order in which the rows were made.
std::vector<EpTarget> sorted_fallback(const Strings& available) {
  std::vector<EpTarget> targets = targets_from_provider_names(available);
  sort_targets(targets);
  return targets;
}

TEST(FallbackTable, KnownProvidersAmongTheAvailableOnes) {
  // The last case names CUDA first among the available providers, yet cuda is expected after
  // openvino-gpu, dml and coreml-ep-gpu: the result does not follow the order of the names passed
  // in. One provider name can also give several targets, as OpenVINO does with a GPU and an NPU
  // key.
  const std::pair<Strings, Strings> cases[] = {
      {{"DmlExecutionProvider", "CPUExecutionProvider"}, {"cpu", "dml"}},
      {{"OpenVINOExecutionProvider", "CPUExecutionProvider"},
       {"cpu", "openvino-gpu", "openvino-npu"}},
      // The CPU target comes whether or not the runtime lists its provider; unknown names add
      // nothing, and names are compared exactly.
      {{"AcmeExecutionProvider", "dmlexecutionprovider"}, {"cpu"}},
      {{}, {"cpu"}},
      {{"CUDAExecutionProvider", "CoreMLExecutionProvider", "VitisAIExecutionProvider",
        "DmlExecutionProvider", "OpenVINOExecutionProvider", "QNNExecutionProvider",
        "CPUExecutionProvider"},
       {"cpu", "openvino-gpu", "dml", "coreml-ep-gpu", "cuda", "qnn", "openvino-npu", "vitisai",
        "coreml-ep-npu"}},
  };
  for (const auto& [available, expected] : cases) {
    EXPECT_EQ(keys(sorted_fallback(available)), expected);
  }
}

TEST(FallbackTable, RowsCarryTheirOwnNamesOptionsAndPrecisions) {
  // These targets are left unsorted, so the indexes below follow the order in which rows are made:
  // qnn comes before dml here, although sorting puts dml first. Moving a row in the table changes
  // these indexes.
  const std::vector<EpTarget> targets =
      targets_from_provider_names({"DmlExecutionProvider", "QNNExecutionProvider"});
  ASSERT_EQ(targets.size(), 3u);
  const EpTarget& cpu = targets[0];
  EXPECT_EQ(cpu.name, "CPU (ONNX Runtime)");
  EXPECT_EQ(cpu.ep, "CPUExecutionProvider");
  EXPECT_EQ(cpu.precisions, (Strings{"fp32", "a8w8", "w8", "w4", "xint8"}));
  EXPECT_TRUE(cpu.provider_options.empty());

  const EpTarget& qnn = targets[1];
  EXPECT_EQ(qnn.key, "qnn");
  EXPECT_EQ(qnn.name, "Qualcomm Hexagon NPU");
  EXPECT_EQ(qnn.provider_options,
            (ProviderOptions{{"backend_path", "libQnnHtp.so"},
                             {"htp_performance_mode", "burst"},
                             {"htp_graph_finalization_optimization_mode", "3"}}));

  const EpTarget& dml = targets[2];
  EXPECT_EQ(dml.name, "GPU (DirectML)");
  EXPECT_EQ(dml.provider_options, (ProviderOptions{{"device_id", "0"}}));
  EXPECT_EQ(dml.precisions, (Strings{"fp16", "w8", "w4", "fp32"}));

  // A row made from a provider name alone has no device behind it. Joining the five strings checks
  // in one comparison that they are all empty.
  for (const EpTarget& t : targets) {
    EXPECT_EQ(t.ep_device, nullptr) << t.key;
    EXPECT_EQ(t.kind + t.model + t.id + t.adapter_key + t.vendor, "") << t.key;
  }
}

// The roles rank 2, 0, 1, 2, 1 in index order, so key 1 comes first, then 2 and 4, then 0 and 3.
// Equal ranks must keep their input order. The role "tpu" shares the last rank with "npu", and so
// does "GPU", because case counts.
TEST(TargetOrder, StableByRole) {
  std::vector<EpTarget> targets(5);
  const char* roles[] = {"npu", "cpu", "gpu", "tpu", "gpu"};
  for (size_t i = 0; i < targets.size(); ++i) {
    targets[i].role = roles[i];
    targets[i].key = std::to_string(i);
  }
  sort_targets(targets);
  EXPECT_EQ(keys(targets), (Strings{"1", "2", "4", "0", "3"}));
  EXPECT_EQ(role_rank("cpu"), 0);
  EXPECT_EQ(role_rank("gpu"), 1);
  EXPECT_EQ(role_rank("npu"), 2);
  EXPECT_EQ(role_rank("GPU"), 2);
}

}  // namespace
}  // namespace zk
