// The placement profile: a real profiled run on the CPU target, and the analysis over synthetic
// traces of NPU and GPU sessions.
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "placement.h"
#include "placement_analysis.h"
#include "session_test_support.h"
#include "test_support.h"
#include "zk_api.h"

namespace zk {
namespace {

namespace fs = std::filesystem;
using session_testing::json;
using session_testing::model;
using session_testing::quoted;
using session_testing::variant_text;
using ::testing::HasSubstr;

// One trace entry of a node execution.
std::string node(const std::string& name, const std::string& provider, const std::string& op,
                 double ts, double dur) {
  // Names go into the JSON unescaped, so they must hold no quotes or backslashes. std::to_string
  // writes a double with six decimals: a start of 10 becomes 10.000000, still a JSON number.
  return "{\"cat\":\"Node\",\"name\":\"" + name + "_kernel_time\",\"ts\":" + std::to_string(ts) +
         ",\"dur\":" + std::to_string(dur) + ",\"args\":{\"op_name\":\"" + op +
         "\",\"provider\":\"" + provider + "\"}}";
}

// Joins the entries into one JSON array.
std::string trace(const std::vector<std::string>& entries) {
  std::string text = "[";
  // The text is longer than the opening bracket only once an entry is in, so the comma goes before
  // each entry but the first. An empty list gives [].
  for (const std::string& entry : entries) text += (text.size() > 1 ? ",\n" : "") + entry;
  return text + "]";
}

// `runs` executions of the nodes, one after another, each lasting `dur`.
struct Node {
  const char* name;
  const char* provider;
  const char* op;
  // The same in every run, so the shares of time do not depend on the number of runs: 3 and 1 over
  // five runs are 15 of 20, again 75 percent.
  double dur;
};
// The default of five runs is where the "profiled_runs":5 of the expected documents comes from.
std::string repeated(const std::vector<Node>& nodes, int runs = 5) {
  std::vector<std::string> entries;
  double ts = 0;
  for (int r = 0; r < runs; ++r) {
    for (const Node& n : nodes) {
      entries.push_back(node(n.name, n.provider, n.op, ts, n.dur));
      // The step is fixed and does not depend on `dur`. Start times are therefore distinct and
      // rise in list order across all runs, so sorting by start time keeps the order written here.
      ts += 10;
    }
  }
  return trace(entries);
}

// Takes the trace text through both stages, parsing and analysis, as one call. An empty result
// means that there is no document.
std::optional<std::string> document(const std::string& trace_text, const std::string& role,
                                    const std::string& ep, const std::string& variant = "{}") {
  return placement_document(trace_node_events(trace_text), {role, ep, json(variant)});
}

// Four entries must drop out: the one of another category, the one without the kernel suffix, the
// one without a category and the bare number. The entries fc, bare and odd remain, in trace order.
TEST(TraceEvents, OnlyNodeKernelEntriesCountWithTheirDefaults) {
  const std::vector<NodeEvent> events = trace_node_events(R"([
    {"cat":"Session","name":"model_run","ts":1,"dur":9},
    {"cat":"Node","name":"fc_fence_before","ts":2,"dur":1},
    {"cat":"Node","name":"fc_kernel_time","ts":3,"dur":4,"args":{"op_name":"Gemm","provider":"CPUExecutionProvider"}},
    {"cat":"Node","name":"bare_kernel_time"},
    {"cat":"Node","name":"odd_kernel_time","ts":"5","dur":null,"args":{"op_name":7,"provider":false}},
    {"name":"nocat_kernel_time"},
    7
  ])");
  // Fatal, because the checks below index the first three events.
  ASSERT_EQ(events.size(), 3u);
  // The _kernel_time suffix is cut off the node name.
  EXPECT_EQ(events[0].node, "fc");
  EXPECT_EQ(events[0].op_type, "Gemm");
  EXPECT_EQ(events[0].provider, "CPUExecutionProvider");
  EXPECT_EQ(events[0].start, 3);
  EXPECT_EQ(events[0].duration, 4);
  // The entry bare lacks every field and odd has each one with the wrong JSON type, such as the
  // start as the string "5". Both must end in the same defaults and not throw.
  for (const NodeEvent& e : {events[1], events[2]}) {
    EXPECT_EQ(e.provider, "");
    EXPECT_EQ(e.op_type, "?");
    EXPECT_EQ(e.start, 0);
    EXPECT_EQ(e.duration, 0);
  }
  // Only a top-level array is read as a trace; an object gives no events, even one with a
  // traceEvents key.
  EXPECT_TRUE(trace_node_events(R"({"traceEvents":[]})").empty());
  // Text that ends in mid-array gives an empty list, not an exception.
  EXPECT_TRUE(trace_node_events("[1,").empty());
}

struct PlacementCase {
  const char* label;
  // Owned text, since the traces are built while the table is filled.
  std::string trace;
  const char* role;
  // Nodes of this provider count as the device of `role`: with npu and QNNExecutionProvider they
  // are NPU nodes, with gpu and OpenVINOExecutionProvider GPU nodes.
  const char* ep;
  // Gives the "precision" of the document: quant is preferred and kept as written, otherwise
  // precision in capitals, otherwise an empty text.
  const char* variant;
  const char* expected;  // null: no document
};

// Documents are compared as whole strings, so the order of the keys and the digits of the numbers
// are checked too.
TEST(PlacementDocument, ClassifiesNodesAndWritesTheDocument) {
  // Percentages weigh time, while op_counts and segment shares count nodes. In the NPU case with a
  // CPU fallback the durations are 6, 2 and 2: the NPU has 8 of 10, so accel_pct is 80, and
  // Softmax costs 20, yet each segment is one node of three. A segment is a stretch of
  // neighbouring nodes on one device, and sync_count is the number of changes between segments,
  // here 2.
  const std::vector<PlacementCase> cases = {
      {"all on the CPU of a CPU session",
       repeated(
           {{"a", "CPUExecutionProvider", "MatMul", 3}, {"b", "CPUExecutionProvider", "Relu", 1}}),
       "cpu", "CPUExecutionProvider", R"({"precision":"fp32"})",
       R"({"source":"ort-profile","op_counts":{"NPU":0,"GPU":0,"CPU":2},"accel_pct":100,)"
       R"("device_verified":true,"fallback_top":[],"segments":[{"dev":"CPU","count":2,"share":1}],)"
       R"("sync_count":0,"precision":"FP32","profiled_runs":5})"},
      {"NPU, then CPU fallback, then NPU again",
       repeated({{"a", "QNNExecutionProvider", "Conv", 6},
                 {"b", "CPUExecutionProvider", "Softmax", 2},
                 {"c", "QNNExecutionProvider", "Conv", 2}}),
       "npu", "QNNExecutionProvider", R"({"quant":"w8a16","precision":"int8"})",
       R"({"source":"ort-profile","op_counts":{"NPU":2,"GPU":0,"CPU":1},"accel_pct":80,)"
       R"("device_verified":true,"fallback_top":[{"op":"Softmax","count":1,"cost_pct":20}],)"
       R"("segments":[{"dev":"NPU","count":1,"share":0.33333333333333331},)"
       R"({"dev":"CPU","count":1,"share":0.33333333333333331},)"
       R"({"dev":"NPU","count":1,"share":0.33333333333333331}],)"
       R"("sync_count":2,"precision":"w8a16","profiled_runs":5})"},
      {"a third provider and a node without provider count as GPU",
       repeated({{"a", "QNNExecutionProvider", "Conv", 1},
                 {"b", "DmlExecutionProvider", "Add", 1},
                 {"c", "", "Mul", 1},
                 {"d", "QNNExecutionProvider", "Conv", 1}}),
       "npu", "QNNExecutionProvider", "{}",
       R"({"source":"ort-profile","op_counts":{"NPU":2,"GPU":2,"CPU":0},"accel_pct":50,)"
       R"("device_verified":true,"fallback_top":[],"segments":[{"dev":"NPU","count":1,"share":0.25},)"
       R"({"dev":"GPU","count":2,"share":0.5},{"dev":"NPU","count":1,"share":0.25}],)"
       R"("sync_count":2,"precision":"","profiled_runs":5})"},
      {"the top four fallback operators, ties by name",
       repeated({{"n1", "OpenVINOExecutionProvider", "Conv", 1},
                 {"f1", "CPUExecutionProvider", "Pad", 1},
                 {"f2", "CPUExecutionProvider", "Pad", 1},
                 {"f3", "CPUExecutionProvider", "Gather", 1},
                 {"f4", "CPUExecutionProvider", "Erf", 1},
                 {"f5", "CPUExecutionProvider", "Cast", 1},
                 {"f6", "CPUExecutionProvider", "Cast", 1},
                 {"f7", "CPUExecutionProvider", "Tile", 1},
                 {"f8", "CPUExecutionProvider", "Abs", 1}}),
       "gpu", "OpenVINOExecutionProvider", R"({"precision":"fp16"})",
       R"({"source":"ort-profile","op_counts":{"NPU":0,"GPU":1,"CPU":8},"accel_pct":11.111111111111111,)"
       R"("device_verified":true,"fallback_top":[{"op":"Cast","count":2,"cost_pct":22.222222222222221},)"
       R"({"op":"Pad","count":2,"cost_pct":22.222222222222221},)"
       R"({"op":"Abs","count":1,"cost_pct":11.111111111111111},)"
       R"({"op":"Erf","count":1,"cost_pct":11.111111111111111}],)"
       R"("segments":[{"dev":"GPU","count":1,"share":0.1111111111111111},)"
       R"({"dev":"CPU","count":8,"share":0.88888888888888884}],)"
       R"("sync_count":1,"precision":"FP16","profiled_runs":5})"},
      {"a provider-level session",
       repeated(
           {{"a", "CoreMLExecutionProvider", "Conv", 3}, {"b", "CPUExecutionProvider", "Relu", 1}}),
       "gpu", "CoreMLExecutionProvider", "{}",
       R"x({"source":"ort-profile (EP level; device not visible)","op_counts":{"NPU":0,"GPU":1,"CPU":1},)x"
       R"("accel_pct":null,"accel_ep_pct":75,"device_verified":false,)"
       R"("fallback_top":[{"op":"Relu","count":1,"cost_pct":25}],)"
       R"("segments":[{"dev":"GPU","count":1,"share":0.5},{"dev":"CPU","count":1,"share":0.5}],)"
       R"("sync_count":1,"precision":"","profiled_runs":5})"},
      {"no node time", repeated({{"a", "CPUExecutionProvider", "Relu", 0}}), "cpu",
       "CPUExecutionProvider", "{}", nullptr},
      {"no node at all", trace({}), "cpu", "CPUExecutionProvider", "{}", nullptr},
      {"not an array", R"({"a":1})", "cpu", "CPUExecutionProvider", "{}", nullptr},
  };
  // In the case of the top four, nine nodes take equal time. Cast and Pad run on two nodes each
  // and cost 22.2 percent, ahead of the single ones at 11.1. Names settle the ties, so Abs and Erf
  // stay and Gather and Tile fall off the list. For CoreML the 3 of 4 goes to accel_ep_pct, while
  // accel_pct is null because the device is not visible.
  for (const PlacementCase& c : cases) {
    const std::optional<std::string> got = document(c.trace, c.role, c.ep, c.variant);
    // With no total time there is nothing to take a percentage of, so a trace of zero durations
    // gives no document, just like an empty or malformed one.
    if (c.expected == nullptr) {
      EXPECT_FALSE(got.has_value()) << c.label;
    } else {
      // Fatal, because the next line dereferences the result; a failure here also ends the
      // remaining cases.
      ASSERT_TRUE(got.has_value()) << c.label;
      EXPECT_EQ(*got, c.expected) << c.label;
    }
  }
}

// The run is cut before the second a at 20, so c at 30 is left out although it is a node of its
// own.
TEST(PlacementDocument, OneRunEndsWhereANodeRunsASecondTime) {
  // Out of order in the trace; by start time: a b a c. One run is a b.
  const std::string text = trace({node("c", "CPUExecutionProvider", "Add", 30, 1),
                                  node("a", "CPUExecutionProvider", "Mul", 0, 1),
                                  node("a", "CPUExecutionProvider", "Mul", 20, 1),
                                  node("b", "CPUExecutionProvider", "Sub", 10, 1)});
  const std::optional<std::string> got = document(text, "cpu", "CPUExecutionProvider");
  ASSERT_TRUE(got.has_value());
  // Two nodes, not the three distinct names or the four entries of the trace.
  EXPECT_THAT(*got, HasSubstr(R"("op_counts":{"NPU":0,"GPU":0,"CPU":2})"));
  EXPECT_THAT(*got, HasSubstr(R"("segments":[{"dev":"CPU","count":2,"share":1}])"));
}

TEST(PlacementProfile, ARealCpuSessionRanAllItsNodesOnTheCpu) {
  zentrik::testing::TempDir data;
  const std::string options = "{\"data_dir\":" + quoted(data.path()) + "}";
  // The last argument is where an error text would go; null asks for none.
  void* session = zk_session_open(
      "cpu", variant_text(model("mlp.onnx"), R"("precision":"fp32","quant":null)").c_str(),
      options.c_str(), nullptr);
  ASSERT_NE(session, nullptr);
  char* placement = zk_session_placement(session);
  ASSERT_NE(placement, nullptr);
  // At the extended level the MLP runs as FusedGemm and Gemm: two nodes.
  EXPECT_STREQ(placement,
               R"({"source":"ort-profile","op_counts":{"NPU":0,"GPU":0,"CPU":2},"accel_pct":100,)"
               R"("device_verified":true,"fallback_top":[],)"
               R"("segments":[{"dev":"CPU","count":2,"share":1}],"sync_count":0,)"
               R"("precision":"FP32","profiled_runs":5})");
  // The document belongs to the caller and is given back through zk_free.
  zk_free(placement);
  // The profiling folder is gone; its parent stays.
  EXPECT_TRUE(fs::is_directory(data.path() + "/placement"));
  // The profile is read and its folder removed before the call returns, while the session is still
  // open.
  EXPECT_TRUE(fs::is_empty(data.path() + "/placement"));
  zk_session_close(session);
  // A null session gives no document.
  EXPECT_EQ(zk_session_placement(nullptr), nullptr);
}

TEST(PlacementProfile, AFailedProfilingRunGivesNoDocumentAndSaysWhyWhenAsked) {
  zentrik::testing::TempDir data;
  // A copy of its own, so that the test can delete the model without touching the one other tests
  // open.
  fs::copy_file(model("tiny.onnx"), data.file("tiny.onnx"));
  void* session = zk_session_open("cpu", variant_text(data.file("tiny.onnx")).c_str(),
                                  ("{\"data_dir\":" + quoted(data.path()) + "}").c_str(), nullptr);
  ASSERT_NE(session, nullptr);
  fs::remove(data.file("tiny.onnx"));  // the profiled session cannot load the model now
  // With this variable set, the reason for a failed profile goes to stderr, the only place to see
  // it, as the call itself returns just null.
  setenv("ZENTRIK_DEBUG_PLACEMENT", "1", 1);
  ::testing::internal::CaptureStderr();
  char* placement = zk_session_placement(session);
  const std::string printed = ::testing::internal::GetCapturedStderr();
  // Unset before the checks, so that the setting does not reach later tests in the same process.
  unsetenv("ZENTRIK_DEBUG_PLACEMENT");
  EXPECT_EQ(placement, nullptr);
  EXPECT_THAT(printed, HasSubstr("placement profile: "));
  // The profiling folder is removed after a failed run as well.
  EXPECT_TRUE(fs::is_empty(data.path() + "/placement"));
  zk_session_close(session);
}

TEST(PlacementProfile, ProfileFoldersAreNewAndUnderTheirBase) {
  zentrik::testing::TempDir data;
  const fs::path folder = make_profile_folder(data.path());
  ASSERT_FALSE(folder.empty());
  EXPECT_EQ(folder.parent_path(), fs::path(data.path()) / "placement");
  // Searching backwards from position 0 can match only at the start, so this is a test for the
  // prefix.
  EXPECT_EQ(folder.filename().string().rfind("zentrik_prof_", 0), 0u);
  // An empty base means the system's temporary folder, used directly without a placement folder in
  // between.
  const fs::path temporary = make_profile_folder("");
  ASSERT_FALSE(temporary.empty());
  EXPECT_EQ(temporary.parent_path(), fs::temp_directory_path());
  // This folder lies outside `data`, so the test removes it itself.
  fs::remove_all(temporary);
  // A data folder that is a file: nothing can be made.
  zentrik::testing::writeBytes(data.file("file"), "x");
  // No folder can be created below a regular file; the failure comes back as an empty path, not as
  // an exception.
  EXPECT_TRUE(make_profile_folder(data.file("file")).empty());
}

}  // namespace
}  // namespace zk
