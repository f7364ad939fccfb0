// discover and plan over backends of the fake "onnxruntime" and "cublaslt" libraries, with
// target lists and availability answers set per test, and a pack written by the test.
#include "planner.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "ladder.h"
#include "plan_fixture.h"

namespace zentrik {
namespace {

using testing::appConfig;
using testing::fakeCublaslt;
using testing::fakeOrt;
using testing::planLines;

// Targets of the fake "onnxruntime": a CPU, an NPU and a GPU on the QNN provider, a discrete
// and an integrated GPU, and an automatic target that discovery leaves out.
constexpr const char* kOrtTargets = R"([
  {"key": "cpu", "role": "cpu", "name": "CPU", "precisions": ["fp32", "fp16", "a8w8"],
   "device": {"kind": "cpu", "model": "", "id": "cpu"}, "options": {"ep": "CPUExecutionProvider"}},
  {"key": "qnn-npu", "role": "npu", "name": "Hexagon", "precisions": ["fp16", "a8w8", "a16w8", "fp32"],
   "device": {"kind": "npu", "model": "Hexagon", "id": "npu-0"}, "options": {"ep": "QNNExecutionProvider"}},
  {"key": "qnn-gpu", "role": "gpu", "name": "Adreno", "precisions": ["fp16", "fp32"],
   "device": {"kind": "igpu", "model": "Adreno", "id": "gpu-0"}, "options": {"ep": "QNNExecutionProvider"}},
  {"key": "dgpu", "role": "gpu", "name": "Big GPU", "precisions": ["fp16", "fp32"],
   "device": {"kind": "dgpu", "model": "Big", "id": "pci-10de-1"}, "options": {"ep": "CUDAExecutionProvider"}},
  {"key": "igpu", "role": "gpu", "name": "Small GPU", "precisions": ["fp16"],
   "device": {"kind": "igpu", "model": "Small", "id": "pci-8086-2"}, "options": {"ep": "DmlExecutionProvider"}},
  {"key": "auto", "role": "npu", "name": "Automatic", "precisions": ["fp16"],
   "options": {"ep": "QNNExecutionProvider", "auto": true}}
])";

// The id "pci-10de-1" is the same as that of the "onnxruntime" target "dgpu", so one card is
// offered by two backends. The plans below keep both: "peak_big" runs once on onnxruntime:dgpu and
// once on cublaslt:gpu0. No variant of the pack has bf16, so only the fp16 files can match this
// target.
constexpr const char* kCublasltTargets = R"([
  {"key": "gpu0", "role": "gpu", "name": "Big GPU", "precisions": ["fp16", "bf16"],
   "device": {"kind": "dgpu", "model": "Big", "id": "pci-10de-1"}}
])";

// Each test gets a new pack on disk, while the two fake libraries are reached through free
// functions and keep their answers between calls. A test may therefore change targets or
// availability halfway, and the next discover sees the change.
class PlannerTest : public ::testing::Test {
 protected:
  // The libraries are asserted first because every later call goes through them. The resets come
  // before the target lists, so that nothing a reset clears can undo the lists set here.
  void SetUp() override {
    ASSERT_TRUE(fakeOrt().loaded()) << fakeOrt().path();
    ASSERT_TRUE(fakeCublaslt().loaded()) << fakeCublaslt().path();
    fakeOrt().reset();
    fakeCublaslt().reset();
    fakeOrt().setTargets(kOrtTargets);
    fakeCublaslt().setTargets(kCublasltTargets);
    writePack();
  }
  // The fakes outlive the fixture object, so answers such as a "no" or a malformed target list
  // must not stay behind for the next user in this process.
  void TearDown() override {
    fakeOrt().reset();
    fakeCublaslt().reset();
  }

  // Scored networks "net" (five onnx precisions, one of another division) and "net_b" (fp32
  // only), an unscored "extra", a scored "gone" whose model is missing, a peak "peak_a" and a
  // large-batch peak "peak_big".
  void writePack() {
    namespace fs = std::filesystem;
    // The manifest gives paths relative to the pack root ("m/net.fp16"), while the files are
    // written by full path. Both must name the same folder, or the variants count as missing.
    const std::string models = pack_.file("m");
    fs::create_directories(models);
    // The file holds only the word "model". That is enough here, because planning asks whether a
    // model is there and no test in this fixture runs one. With write set to false the manifest
    // still lists the variant but no file backs it.
    auto variant = [&](const std::string& id, const std::string& format, const std::string& precision,
                       bool write = true) {
      if (write) testing::writeBytes(models + "/" + id, "model");
      return Json{{"id", id}, {"format", format}, {"precision", precision}, {"path", "m/" + id}};
    };
    Json workloads = Json::array();
    // The variants stand in the order fp32, fp16, a8w8, but the plan for qnn-npu gives fp16, a8w8,
    // fp32. That is the order of the target's own precisions, so the manifest order here must stay
    // different for the tests to show it.
    workloads.push_back({{"id", "peak_a"}, {"kind", "peak"}, {"inputs", "i.npz"},
                         {"variants", {variant("pa.fp32", "onnx", "fp32"), variant("pa.fp16", "onnx", "fp16"),
                                       variant("pa.a8w8", "onnx", "a8w8"), variant("pa.cl.fp16", "cublaslt", "fp16")}}});
    // This must remain the second workload, because the insertion below reaches it as
    // workloads[1].
    workloads.push_back({{"id", "net"}, {"inputs", "i.npz"},
                         {"variants", {variant("net.fp32", "onnx", "fp32"), variant("net.fp16", "onnx", "fp16"),
                                       variant("net.a8w8", "onnx", "a8w8"), variant("net.a16w8", "onnx", "a16w8")}}});
    // The optimized variant shares the fp16 precision of "net.fp16", so the two can only be told
    // apart by division and id.
    Json optimized = variant("net.fp16.opt", "onnx", "fp16");
    optimized["division"] = "optimized";
    // It is inserted at the front on purpose: the expected plans list "net.fp16" before
    // "net.fp16.opt", which shows that the place in the manifest does not let it go first.
    workloads[1]["variants"].insert(workloads[1]["variants"].begin(), optimized);
    // With fp32 alone, this network suits only targets that list fp32. The "igpu" target has just
    // fp16 and gets no step from it. It is also the network for which no variant is on the ladder
    // of a QNN target.
    workloads.push_back({{"id", "net_b"}, {"inputs", "i.npz"}, {"variants", {variant("nb.fp32", "onnx", "fp32")}}});
    // Only "scored" sets this apart from "net_b": it takes part when extras are on or when the
    // workloads list names it.
    workloads.push_back({{"id", "extra"}, {"scored", false}, {"inputs", "i.npz"},
                         {"variants", {variant("ex.fp32", "onnx", "fp32")}}});
    // The last argument keeps the file from being written, so the workload is dropped from
    // ordinary plans and comes back only when a policy vouches for it.
    workloads.push_back({{"id", "gone"}, {"inputs", "i.npz"},
                         {"variants", {variant("gone.fp32", "onnx", "fp32", false)}}});
    // It comes last in the manifest, yet the plans list it before the networks, since peaks go
    // first whatever their place in the file.
    workloads.push_back({{"id", "peak_big"}, {"kind", "peak"}, {"tier", "large"}, {"inputs", "i.npz"},
                         {"variants", {variant("pb.fp16", "onnx", "fp16"), variant("pb.cl.fp16", "cublaslt", "fp16")}}});
    testing::writeBytes(pack_.file("manifest.json"), Json{{"workloads", workloads}}.dump());
  }

  // The order matters: discovery keeps it in pairs, in available and in notes, and the expected
  // lists below rely on "onnxruntime" coming before "cublaslt".
  std::vector<std::shared_ptr<Backend>> backends() {
    return {fakeOrt().backend(), fakeCublaslt().backend()};
  }

  // The plan lines of a configuration over both fake backends.
  std::vector<std::string> planOf(const RunConfig& config, const VariantPolicy& policy = nullptr) {
    // Discovery runs again on every call, so a test can change its configuration and call planOf a
    // second time without stale pairs.
    const Discovery found = discover(config, backends());
    // The suite is also read afresh from disk, with the policy deciding which variants count as
    // present. A line reads workload, target id, variant id, then repeats and minimum repeats:
    // "net onnxruntime:cpu net.fp16 5/3" means five repeats with a minimum of three.
    return planLines(plan(config, loadSuite(pack_.path(), policy), found.pairs));
  }

  testing::TempDir pack_;
};

// The list is a parameter, unlike in planOf, so a test can query one backend alone and see only
// its notes.
std::vector<std::string> notesOf(const RunConfig& config, std::vector<std::shared_ptr<Backend>> list) {
  return discover(config, list).notes;
}

// The steps of this test build on each other: the answers given to the fakes stay until they are
// replaced or reset, so the blocks cannot be reordered freely.
TEST_F(PlannerTest, DiscoveryNotes) {
  RunConfig config = appConfig();
  // Both available: every non-automatic target admitted by role, no note.
  Discovery found = discover(config, backends());
  EXPECT_TRUE(found.notes.empty());
  ASSERT_EQ(found.available.size(), 2u);
  std::vector<std::string> ids;
  for (const auto& [backend, target] : found.pairs) ids.push_back(target.id());
  // Order is part of the check: backends as passed in, then targets as listed by each.
  // "onnxruntime:auto" is the one listed target that is absent.
  EXPECT_EQ(ids, (std::vector<std::string>{"onnxruntime:cpu", "onnxruntime:qnn-npu", "onnxruntime:qnn-gpu",
                                           "onnxruntime:dgpu", "onnxruntime:igpu", "cublaslt:gpu0"}));

  // A no with a reason, a no without one.
  fakeOrt().setAvailable(0, R"({"reason": "driver too old"})");
  // A null reason leaves nothing to quote, so the note falls back to "no targets".
  fakeCublaslt().setAvailable(0, nullptr);
  found = discover(config, backends());
  EXPECT_EQ(found.notes, (std::vector<std::string>{"onnxruntime: driver too old", "cublaslt: no targets"}));
  // The target lists from SetUp are still in place, so the empty results come from the "no" alone.
  EXPECT_TRUE(found.available.empty());
  EXPECT_TRUE(found.pairs.empty());

  // A yes with only automatic targets.
  fakeOrt().reset();
  // The reset just before drops the earlier "no" and its reason. The only target now carries the
  // "auto" option, which discovery filters out.
  fakeOrt().setTargets(R"([{"key": "auto", "role": "npu", "name": "A", "precisions": ["fp16"],
                           "options": {"auto": true}}])");
  fakeOrt().setAvailable(1, nullptr);
  // The backend said yes, but nothing usable is left, and the note is the same as for a "no"
  // without a reason.
  EXPECT_EQ(notesOf(config, {fakeOrt().backend()}), (std::vector<std::string>{"onnxruntime: no targets"}));

  // A query that fails: malformed targets behind a yes.
  fakeOrt().setTargets("[{not json");
  // The fake "onnxruntime" still answers yes here, so its target list is read and fails to parse.
  // "cublaslt" still answers no from above, which accounts for the second note. The failure
  // becomes a note and does not escape discover.
  found = discover(config, {fakeOrt().backend(), fakeCublaslt().backend()});
  // An assertion rather than an expectation, since the next lines index the first note.
  ASSERT_EQ(found.notes.size(), 2u);
  EXPECT_TRUE(found.notes[0].starts_with("onnxruntime: ")) << found.notes[0];
  // The wording after the prefix comes from the failure itself and is not pinned; it only has to
  // be there.
  EXPECT_GT(found.notes[0].size(), std::string("onnxruntime: ").size());
  EXPECT_TRUE(found.available.empty());

  // A backend left out by the backends list gives no note.
  config.backends = std::vector<std::string>{"onnxruntime"};
  // This backend still answers no and would give "cublaslt: no targets" if it were asked, so the
  // empty result shows that the backends list is applied first.
  EXPECT_EQ(notesOf(config, {fakeCublaslt().backend()}), std::vector<std::string>{});
}

// A targets list takes the place of the role filter instead of narrowing it further.
TEST_F(PlannerTest, TargetsListReplacesRoles) {
  RunConfig config = appConfig();
  config.roles = {"cpu"};
  // Neither name has the role "cpu". "dgpu" is admitted all the same, "cpu" is not admitted
  // although its role is allowed, and "auto" stays out even when named.
  config.targets = std::vector<std::string>{"onnxruntime:dgpu", "onnxruntime:auto"};
  const Discovery found = discover(config, backends());
  // cublaslt stays available with no admitted target.
  ASSERT_EQ(found.available.size(), 2u);
  EXPECT_EQ(found.available[1]->name(), "cublaslt");
  ASSERT_EQ(found.pairs.size(), 1u);
  EXPECT_EQ(found.pairs[0].second.id(), "onnxruntime:dgpu");
  // Neither the ignored automatic target nor the backend without an admitted target gives a note,
  // because both backends did report usable targets.
  EXPECT_TRUE(found.notes.empty());
}

// The labels are the precisions that the default ladder keeps for a pair of backend and target.
TEST_F(PlannerTest, LadderLabels) {
  const std::shared_ptr<Backend> ort = fakeOrt().backend();
  const std::shared_ptr<Backend> cublaslt = fakeCublaslt().backend();
  // Backend "x" and key "k" are placeholders: the backend is passed to ladderLabels separately, so
  // the cases differ only in that backend, the role and the options.
  auto target = [](std::string role, Json options) {
    Target t;
    t.backend = "x";
    t.key = "k";
    t.role = std::move(role);
    t.options = std::move(options);
    return t;
  };
  using Labels = std::optional<std::vector<std::string>>;
  // The first member is a reference, so the two shared pointers above must live as long as the
  // cases. The NPU rows show the choice: QNN gives a8w8 and a16w8, CoreML gives fp16, and no
  // provider, or one that is not a string (3), gives the general pair fp16 and a8w8. The CPU role
  // keeps its own labels even with the CoreML provider.
  struct Case {
    Backend& backend;
    Target target;
    Labels labels;
  } cases[] = {
      {*ort, target("cpu", {{"ep", "CPUExecutionProvider"}}), Labels({"fp32", "a8w8"})},
      {*ort, target("npu", Json::object()), Labels({"fp16", "a8w8"})},
      {*ort, target("npu", {{"ep", "QNNExecutionProvider"}}), Labels({"a8w8", "a16w8"})},
      {*ort, target("gpu", {{"ep", "QNNExecutionProvider"}}), Labels({"fp16"})},
      {*ort, target("npu", {{"ep", "CoreMLExecutionProvider"}}), Labels({"fp16"})},
      {*ort, target("cpu", {{"ep", "CoreMLExecutionProvider"}}), Labels({"fp32", "a8w8"})},
      {*ort, target("npu", {{"ep", 3}}), Labels({"fp16", "a8w8"})},
      {*ort, target("tpu", Json::object()), std::nullopt},
      {*cublaslt, target("gpu", Json::object()), std::nullopt},
  };
  // An absent answer differs from an empty list: the unknown role "tpu" and the "cublaslt" backend
  // must give no value at all, which means no ladder applies.
  for (const Case& c : cases)
    EXPECT_EQ(ladderLabels(c.backend, c.target), c.labels) << c.target.role << " " << c.target.options.dump();
  EXPECT_EQ(ladderDocument().at("version"), 1);
}

TEST_F(PlannerTest, DefaultLadderTrimsScoredNetworksOnly) {
  RunConfig config = appConfig();
  config.ladder = "default";
  // The NPU and the GPU share the QNN provider but get different labels, and "cublaslt" has no
  // ladder, so the three targets cover three ways of trimming.
  config.targets = std::vector<std::string>{"onnxruntime:qnn-npu", "onnxruntime:qnn-gpu", "cublaslt:gpu0"};
  // On qnn-npu the labels a8w8 and a16w8 cut the five variants of "net" to two. On qnn-gpu the
  // label fp16 keeps "net.fp16" and its optimized twin. "peak_big" appears on cublaslt:gpu0 only,
  // because the QNN GPU is integrated.
  EXPECT_EQ(planOf(config), (std::vector<std::string>{
                                // Peaks are never trimmed.
                                "peak_a onnxruntime:qnn-npu pa.fp16 9/5",
                                "peak_a onnxruntime:qnn-npu pa.a8w8 9/5",
                                "peak_a onnxruntime:qnn-npu pa.fp32 9/5",
                                "peak_a onnxruntime:qnn-gpu pa.fp16 9/5",
                                "peak_a onnxruntime:qnn-gpu pa.fp32 9/5",
                                "peak_a cublaslt:gpu0 pa.cl.fp16 9/5",
                                "peak_big cublaslt:gpu0 pb.cl.fp16 9/5",
                                // The QNN row for the NPU; the onnxruntime row for the QNN GPU.
                                "net onnxruntime:qnn-npu net.a8w8 5/3",
                                "net onnxruntime:qnn-npu net.a16w8 5/3",
                                "net onnxruntime:qnn-gpu net.fp16 5/3",
                                "net onnxruntime:qnn-gpu net.fp16.opt 5/3",
                                // No variant on the ladder keeps them all.
                                "net_b onnxruntime:qnn-npu nb.fp32 5/3",
                                "net_b onnxruntime:qnn-gpu nb.fp32 5/3",
                            }));
  config.ladder = "all";
  const std::vector<std::string> all = planOf(config);
  // Untrimmed, "net" has five variants on the NPU and three on the GPU, which lacks a8w8 and
  // a16w8. The blank after "net" in the prefix keeps the lines of "net_b" out of the count.
  EXPECT_EQ(std::count_if(all.begin(), all.end(), [](const std::string& l) { return l.starts_with("net "); }), 5 + 3);
}

// The device kind decides, not the role: qnn-gpu and igpu both have the role "gpu" but the kind
// "igpu", so they get the large peak only when largePeak asks for it.
TEST_F(PlannerTest, LargeTierNeedsADiscreteGpuOrLargePeak) {
  RunConfig config = appConfig();
  config.workloads = std::vector<std::string>{"peak_big"};
  EXPECT_EQ(planOf(config), (std::vector<std::string>{"peak_big onnxruntime:dgpu pb.fp16 9/5",
                                                      "peak_big cublaslt:gpu0 pb.cl.fp16 9/5"}));
  config.largePeak = true;
  // The CPU and the NPU also list fp16 and could take "pb.fp16" by precision, yet they stay out:
  // the switch adds the integrated GPUs only.
  EXPECT_EQ(planOf(config), (std::vector<std::string>{"peak_big onnxruntime:qnn-gpu pb.fp16 9/5",
                                                      "peak_big onnxruntime:dgpu pb.fp16 9/5",
                                                      "peak_big onnxruntime:igpu pb.fp16 9/5",
                                                      "peak_big cublaslt:gpu0 pb.cl.fp16 9/5"}));
}

TEST_F(PlannerTest, VariantFilterBareAndTargetQualified) {
  RunConfig config = appConfig();
  config.peak = false;
  // A bare id applies on each target that can run it, and an id behind "target@" on that target
  // alone. The last entry names a target without fp32 and adds nothing. Ids match whole, so
  // "net.fp16" does not bring in "net.fp16.opt".
  config.variants = std::vector<std::string>{"net.fp16", "onnxruntime:cpu@nb.fp32", "onnxruntime:igpu@nb.fp32"};
  EXPECT_EQ(planOf(config), (std::vector<std::string>{"net onnxruntime:cpu net.fp16 5/3",
                                                      "net onnxruntime:qnn-npu net.fp16 5/3",
                                                      "net onnxruntime:qnn-gpu net.fp16 5/3",
                                                      "net onnxruntime:dgpu net.fp16 5/3",
                                                      "net onnxruntime:igpu net.fp16 5/3",
                                                      "net_b onnxruntime:cpu nb.fp32 5/3"}));
}

TEST_F(PlannerTest, RepeatsAndMinimumRepeats) {
  // The rows fit one pattern with r as the repeats, raised to at least 1: a network gets r with a
  // minimum of 3 or r, whichever is less, and a peak gets 2r - 1 with a minimum of 5 or that
  // number. For r = 3 this gives 3/3 and 5/5; for r = 5 it gives 5/3 and 9/5. Quick runs and
  // unscored networks are fixed at 1/1.
  struct Case {
    int64_t repeats;
    bool quick;
    const char* peak;
    const char* network;
    const char* extra;
  } cases[] = {
      {5, false, "9/5", "5/3", "1/1"}, {2, false, "3/3", "2/2", "1/1"}, {1, false, "1/1", "1/1", "1/1"},
      {0, false, "1/1", "1/1", "1/1"}, {5, true, "1/1", "1/1", "1/1"},  {3, false, "5/5", "3/3", "1/1"},
  };
  for (const Case& c : cases) {
    RunConfig config = appConfig();
    config.repeats = c.repeats;
    config.quick = c.quick;
    // Without extras the unscored "extra" would be missing and the third expected line would fail.
    config.extras = true;
    config.targets = std::vector<std::string>{"onnxruntime:cpu"};
    // One fp32 variant for each kind of workload, so each case yields exactly three lines.
    config.variants = std::vector<std::string>{"pa.fp32", "nb.fp32", "ex.fp32"};
    EXPECT_EQ(planOf(config), (std::vector<std::string>{std::string("peak_a onnxruntime:cpu pa.fp32 ") + c.peak,
                                                        std::string("net_b onnxruntime:cpu nb.fp32 ") + c.network,
                                                        std::string("extra onnxruntime:cpu ex.fp32 ") + c.extra}))
        << "repeats " << c.repeats << (c.quick ? " quick" : "");
  }
}

TEST_F(PlannerTest, WorkloadsListAndParticipation) {
  RunConfig config = appConfig();
  config.targets = std::vector<std::string>{"onnxruntime:cpu"};
  // "ex.fp32" is let through by this filter, so when "extra" is missing from a plan the reason is
  // participation and not the variants list.
  config.variants = std::vector<std::string>{"pa.fp32", "nb.fp32", "ex.fp32", "net.fp32"};
  // The usual selection: peaks first, then scored networks; "gone" has no model.
  EXPECT_EQ(planOf(config), (std::vector<std::string>{"peak_a onnxruntime:cpu pa.fp32 9/5",
                                                      "net onnxruntime:cpu net.fp32 5/3",
                                                      "net_b onnxruntime:cpu nb.fp32 5/3"}));
  // An unscored network named in the list runs with extras off; a peak outside it does not.
  config.workloads = std::vector<std::string>{"extra"};
  EXPECT_EQ(planOf(config), (std::vector<std::string>{"extra onnxruntime:cpu ex.fp32 1/1"}));
  // A listed peak only with peak on.
  config.workloads = std::vector<std::string>{"net_b", "peak_a"};
  // The list names "net_b" first, but the plan still puts the peak first: the list selects and
  // does not order.
  EXPECT_EQ(planOf(config), (std::vector<std::string>{"peak_a onnxruntime:cpu pa.fp32 9/5",
                                                      "net_b onnxruntime:cpu nb.fp32 5/3"}));
  config.peak = false;
  EXPECT_EQ(planOf(config), (std::vector<std::string>{"net_b onnxruntime:cpu nb.fp32 5/3"}));
  // An empty list is the usual selection.
  config.workloads = std::vector<std::string>{};
  // Peaks are still off from above, so "net" and "net_b" remain; taking the empty list literally
  // would give no lines.
  EXPECT_EQ(planOf(config).size(), 2u);
}

// A policy has three answers for a variant: present, absent, or no opinion, in which case the file
// on disk decides.
TEST_F(PlannerTest, RecordedAvailabilityOverridesTheFiles) {
  RunConfig config = appConfig();
  config.peak = false;
  config.targets = std::vector<std::string>{"onnxruntime:cpu"};
  config.variants = std::vector<std::string>{"nb.fp32", "gone.fp32", "net.fp32"};
  // The policy offers "gone" without its file and withholds "net.fp32" although it is there.
  const VariantPolicy policy = [](const Json&, const Json& variant) -> std::optional<bool> {
    const std::string id = variant.at("id");
    if (id == "gone.fp32") return true;
    if (id == "net.fp32") return false;
    return std::nullopt;
  };
  // "nb.fp32" gets no opinion and is kept because its file exists. "gone" has no file and is
  // planned on the word of the policy. The order is that of the manifest.
  EXPECT_EQ(planOf(config, policy), (std::vector<std::string>{"net_b onnxruntime:cpu nb.fp32 5/3",
                                                              "gone onnxruntime:cpu gone.fp32 5/3"}));
}

TEST_F(PlannerTest, StepsCarryTheirPairAndAttemptOne) {
  RunConfig config = appConfig();
  const Discovery found = discover(config, backends());
  const std::vector<Step> steps = plan(config, loadSuite(pack_.path()), found.pairs);
  // Without this, an empty plan would pass the loop below unchecked.
  ASSERT_FALSE(steps.empty());
  for (const Step& step : steps) {
    EXPECT_EQ(step.attempt, 1);
    EXPECT_EQ(step.backend->name(), step.target.backend);
    // The pack has "cublaslt" and "onnx" variants in the same peaks, so a mix-up of the pairs
    // would show here as a format the backend does not take.
    EXPECT_EQ(step.backend->format(), step.variant.format);
  }
}

}  // namespace
}  // namespace zentrik
