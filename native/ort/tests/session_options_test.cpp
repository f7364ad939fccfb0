// Session options per execution provider: the choices for providers this runtime does not carry
// are checked through a recording sink; the CPU provider's are checked on real session options
// by what the runtime's graph optimiser does with them.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ort_env.h"
#include "session_options.h"
#include "session_test_support.h"
#include "test_support.h"

namespace zk {
namespace {

using session_testing::json;
using session_testing::model;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;

// Records every setting as one line.
class RecordingSink final : public SessionOptionsSink {
 public:
  std::vector<std::string> calls;

  void set_graph_optimization_level(int level) override {
    calls.push_back("level " + std::to_string(level));
  }
  void set_log_severity_level(int level) override {
    calls.push_back("log " + std::to_string(level));
  }
  void enable_profiling(const std::string& prefix) override {
    calls.push_back("profile " + prefix);
  }
  void set_intra_op_threads(int threads) override {
    calls.push_back("threads " + std::to_string(threads));
  }
  void add_config_entry(const std::string& key, const std::string& value) override {
    calls.push_back("config " + key + "=" + value);
  }
  void append_provider_for_device(const OrtEpDevice* device,
                                  const ProviderOptions& options) override {
    calls.push_back(std::string("device ") + (device == fake_device() ? "D" : "?") + " " +
                    joined(options));
  }
  void append_provider_by_name(const std::string& name, const ProviderOptions& options) override {
    // The by-name options arrive in a hash map's order; sorted here to compare.
    ProviderOptions sorted = options;
    std::sort(sorted.begin(), sorted.end());
    calls.push_back("name " + name + " " + joined(sorted));
  }

  static const OrtEpDevice* fake_device() {
    static const int marker = 0;
    return reinterpret_cast<const OrtEpDevice*>(&marker);
  }

 private:
  static std::string joined(const ProviderOptions& options) {
    std::string text = "[";
    for (const auto& [name, value] : options) {
      text += (text.size() > 1 ? "," : "") + name + "=" + value;
    }
    return text + "]";
  }
};

EpTarget target(const std::string& ep, const std::string& role, ProviderOptions options = {},
                bool with_device = false) {
  EpTarget t;
  t.key = "test-" + role;
  t.ep = ep;
  t.role = role;
  t.provider_options = std::move(options);
  t.ep_device = with_device ? RecordingSink::fake_device() : nullptr;
  return t;
}

// The CPU threads of a process on a machine of 15 CPUs whose mask holds `mask` (all 15 when
// empty).
CpuThreads threads_for(std::vector<int> mask) {
  if (mask.empty()) {
    for (int cpu = 0; cpu < 15; ++cpu) mask.push_back(cpu);
  }
  return plan_cpu_threads(std::move(mask), 15);
}

std::vector<std::string> record(const EpTarget& t, const std::string& variant,
                                const std::string& options, bool prebuilt = false,
                                const std::vector<int>& mask = {}) {
  RecordingSink sink;
  build_session_options(t, json(variant), json(options), prebuilt, threads_for(mask), sink);
  return sink.calls;
}

struct ProviderCase {
  const char* label;
  EpTarget target;
  const char* variant;
  const char* options;
  bool prebuilt;
  std::vector<std::string> expected;
  std::vector<int> mask = {};  // the process's CPUs; empty: all 15 of the machine
};

TEST(SessionOptions, EachProviderGetsItsLevelSettingsAndProviderOptions) {
  const ProviderOptions qnn_options = {{"backend_path", "QnnHtp.so"},
                                       {"htp_performance_mode", "burst"}};
  const std::vector<ProviderCase> cases = {
      {"QNN npu, no act: fp16 precision on",
       target("QNNExecutionProvider", "npu", qnn_options),
       "{}",
       "{}",
       false,
       {"level 99", "log 3",
        "name QNN "
        "[backend_path=QnnHtp.so,enable_htp_fp16_precision=1,htp_performance_mode=burst]"}},
      {"QNN npu, act fp32",
       target("QNNExecutionProvider", "npu", qnn_options),
       R"({"act":"fp32"})",
       "{}",
       false,
       {"level 99", "log 3",
        "name QNN "
        "[backend_path=QnnHtp.so,enable_htp_fp16_precision=1,htp_performance_mode=burst]"}},
      {"QNN npu, act w8a16",
       target("QNNExecutionProvider", "npu", qnn_options),
       R"({"act":"w8a16"})",
       "{}",
       false,
       {"level 99", "log 3", "name QNN [backend_path=QnnHtp.so,htp_performance_mode=burst]"}},
      {"QNN npu, act of another kind counts as absent",
       target("QNNExecutionProvider", "npu"),
       R"({"act":16})",
       "{}",
       false,
       {"level 99", "log 3", "name QNN [enable_htp_fp16_precision=1]"}},
      {"QNN gpu never gets fp16",
       target("QNNExecutionProvider", "gpu"),
       "{}",
       "{}",
       false,
       {"level 99", "log 3", "name QNN []"}},
      {"QNN through its device keeps list order and duplicates",
       target("QNNExecutionProvider", "npu", {{"b", "1"}, {"a", "2"}, {"b", "3"}}, true),
       "{}",
       "{}",
       false,
       {"level 99", "log 3", "device D [b=1,a=2,b=3,enable_htp_fp16_precision=1]"}},
      {"QNN by name keeps the first of repeated names",
       target("QNNExecutionProvider", "gpu", {{"b", "1"}, {"a", "2"}, {"b", "3"}}),
       "{}",
       "{}",
       false,
       {"level 99", "log 3", "name QNN [a=2,b=1]"}},
      {"OpenVINO npu by name",
       target("OpenVINOExecutionProvider", "npu", {{"device_type", "NPU"}}),
       "{}",
       "{}",
       false,
       {"level 99", "log 3", "name OpenVINO [device_type=NPU]"}},
      {"OpenVINO gpu through its device",
       target("OpenVINOExecutionProvider", "gpu", {{"device_type", "GPU"}}, true),
       "{}",
       "{}",
       false,
       {"level 99", "log 3", "device D [device_type=GPU]"}},
      {"Vitis AI by name",
       target("VitisAIExecutionProvider", "npu", {{"config_file", "v.json"}}),
       "{}",
       "{}",
       false,
       {"level 99", "log 3", "name VitisAI [config_file=v.json]"}},
      {"XNNPACK: one thread, no spinning",
       target("XnnpackExecutionProvider", "cpu"),
       "{}",
       "{}",
       false,
       {"level 99", "log 3", "threads 1", "config session.intra_op.allow_spinning=0",
        "name XNNPACK []"}},
      {"DirectML through its device",
       target("DmlExecutionProvider", "gpu", {}, true),
       "{}",
       "{}",
       false,
       {"level 99", "log 3", "device D []"}},
      {"CUDA tf32",
       target("CUDAExecutionProvider", "gpu", {{"device_id", "0"}}, true),
       R"({"precision":"tf32"})",
       "{}",
       false,
       {"level 99", "log 3", "config ep.cuda.use_tf32=1",
        "config ep.cudaexecutionprovider.use_tf32=1", "device D [device_id=0]"}},
      {"CUDA fp32",
       target("CUDAExecutionProvider", "gpu", {}, true),
       R"({"precision":"fp32"})",
       "{}",
       false,
       {"level 99", "log 3", "config ep.cuda.use_tf32=0",
        "config ep.cudaexecutionprovider.use_tf32=0", "device D []"}},
      {"CUDA fp16: no TF32 entry",
       target("CUDAExecutionProvider", "gpu", {}, true),
       R"({"precision":"fp16"})",
       "{}",
       false,
       {"level 99", "log 3", "device D []"}},
      {"CUDA without precision: no TF32 entry",
       target("CUDAExecutionProvider", "gpu", {}, true),
       "{}",
       "{}",
       false,
       {"level 99", "log 3", "device D []"}},
      {"prebuilt switches optimisation off",
       target("QNNExecutionProvider", "gpu"),
       "{}",
       "{}",
       true,
       {"level 0", "log 3", "name QNN []"}},
      {"CPU: extended level, nothing attached, provider options unused",
       target("CPUExecutionProvider", "cpu", {{"ignored", "1"}}, true),
       "{}",
       "{}",
       false,
       {"level 2", "log 3"}},
      {"CPU prebuilt",
       target("CPUExecutionProvider", "cpu"),
       "{}",
       "{}",
       true,
       {"level 0", "log 3"}},
      {"CPU on every CPU of the machine: the runtime's own threads",
       target("CPUExecutionProvider", "cpu"),
       "{}",
       "{}",
       false,
       {"level 2", "log 3"},
       {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14}},
      {"CPU confined to two CPUs: one unpinned thread per CPU of the mask",
       target("CPUExecutionProvider", "cpu"),
       "{}",
       "{}",
       false,
       {"level 2", "log 3", "threads 2"},
       {8, 9}},
      {"CPU confined to one CPU, prebuilt",
       target("CPUExecutionProvider", "cpu"),
       "{}",
       "{}",
       true,
       {"level 0", "log 3", "threads 1"},
       {14}},
      {"CPU confined, profiled",
       target("CPUExecutionProvider", "cpu"),
       "{}",
       R"({"profile_prefix":"/tmp/p/prof"})",
       false,
       {"level 2", "log 3", "profile /tmp/p/prof", "threads 7"},
       {0, 2, 4, 6, 8, 10, 12}},
      {"XNNPACK confined keeps its one thread",
       target("XnnpackExecutionProvider", "cpu"),
       "{}",
       "{}",
       false,
       {"level 99", "log 3", "threads 1", "config session.intra_op.allow_spinning=0",
        "name XNNPACK []"},
       {8, 9}},
      {"another provider's session under a mask gets no CPU thread setting",
       target("CUDAExecutionProvider", "gpu", {}, true),
       "{}",
       "{}",
       false,
       {"level 99", "log 3", "device D []"},
       {8, 9}},
      {"profiling with a prefix",
       target("CPUExecutionProvider", "cpu"),
       "{}",
       R"({"profile_prefix":"/tmp/p/prof"})",
       false,
       {"level 2", "log 3", "profile /tmp/p/prof"}},
      {"an empty prefix is no profiling",
       target("CPUExecutionProvider", "cpu"),
       "{}",
       R"({"profile_prefix":""})",
       false,
       {"level 2", "log 3"}},
  };
  for (const ProviderCase& c : cases) {
    EXPECT_THAT(record(c.target, c.variant, c.options, c.prebuilt, c.mask),
                ElementsAreArray(c.expected))
        << c.label;
  }
}

TEST(SessionOptions, ProvidersOutsideTheNameTableNeedTheirDevice) {
  for (const char* ep :
       {"DmlExecutionProvider", "CUDAExecutionProvider", "MIGraphXExecutionProvider"}) {
    RecordingSink sink;
    try {
      build_session_options(target(ep, "gpu"), json("{}"), json("{}"), false, threads_for({}),
                            sink);
      ADD_FAILURE() << ep << " was attached without a device";
    } catch (const Ort::Exception& e) {
      EXPECT_EQ(std::string(e.what()),
                std::string("execution provider ") + ep + " needs the device API");
      EXPECT_EQ(e.GetOrtErrorCode(), ORT_NOT_IMPLEMENTED);
    }
  }
  EXPECT_EQ(legacy_provider_name("CoreMLExecutionProvider"), "CoreML");
  EXPECT_EQ(legacy_provider_name("CPUExecutionProvider"), std::nullopt);
}

TEST(SessionOptions, CoreMlGetsItsModelCacheFolderUnderTheDataFolder) {
  zentrik::testing::TempDir data;
  const std::string folder = data.path() + "/ep_cache/coreml-ep";
  EXPECT_THAT(record(target("CoreMLExecutionProvider", "gpu"), "{}",
                     "{\"data_dir\":" + session_testing::quoted(data.path()) + "}"),
              ElementsAre("level 99", "log 3", "name CoreML [ModelCacheDirectory=" + folder + "]"));
  EXPECT_TRUE(std::filesystem::is_directory(folder));

  // A folder that cannot be created is left out silently.
  std::ofstream(data.file("blocker")).put('x');
  EXPECT_THAT(record(target("CoreMLExecutionProvider", "gpu"), "{}",
                     "{\"data_dir\":" + session_testing::quoted(data.file("blocker")) + "}"),
              ElementsAre("level 99", "log 3", "name CoreML []"));
}

// Creates a session of the MLP with options built for `t`, the runtime writing the optimised
// model to `out`.
void write_optimised(const EpTarget& t, bool prebuilt, const std::string& out) {
  Ort::SessionOptions options = make_session_options(t, json("{}"), json("{}"), prebuilt);
  options.SetOptimizedModelFilePath(out.c_str());
  Ort::Session session(ort_env(), model("mlp.onnx").c_str(), options);
}

TEST(SessionOptions, RealCpuOptionsOptimiseAtTheExtendedLevelAndNotAtAllWhenPrebuilt) {
  ZK_REQUIRE_PYTHON();
  zentrik::testing::TempDir dir;
  const EpTarget& cpu = session_testing::cpu_target();
  write_optimised(cpu, false, dir.file("extended.onnx"));
  write_optimised(cpu, true, dir.file("none.onnx"));
  // The extended level fuses MatMul + Add into Gemm and Gemm + Relu into FusedGemm; level 0
  // leaves the graph as it is.
  EXPECT_EQ(zentrik::testing::runPython(
                "import onnx,sys\nfor p in sys.stdin.read().split():\n"
                "    print(' '.join(n.op_type for n in onnx.load(p).graph.node))\n",
                dir.file("extended.onnx") + "\n" + dir.file("none.onnx")),
            "FusedGemm Gemm\nMatMul Add Relu MatMul Add\n");
}

TEST(SessionOptions, RealOptionsPassTheRuntimesRefusalOfAProviderItLacks) {
  try {
    make_session_options(target("XnnpackExecutionProvider", "cpu"), json("{}"), json("{}"), false);
    ADD_FAILURE() << "this runtime attached XNNPACK";
  } catch (const Ort::Exception& e) {
    EXPECT_THAT(e.what(), HasSubstr("XNNPACK"));
  }
}

TEST(SessionOptions, RealProfilingWritesATraceUnderThePrefix) {
  zentrik::testing::TempDir dir;
  Ort::SessionOptions options = make_session_options(
      session_testing::cpu_target(), json("{}"),
      json("{\"profile_prefix\":" + session_testing::quoted(dir.file("trace")) + "}"), false);
  Ort::Session session(ort_env(), model("tiny.onnx").c_str(), options);
  Ort::AllocatorWithDefaultOptions allocator;
  const std::string file = session.EndProfilingAllocated(allocator).get();
  EXPECT_EQ(file.rfind(dir.file("trace"), 0), 0u) << file;
  EXPECT_TRUE(std::filesystem::exists(file));
}

}  // namespace
}  // namespace zk
