/*
 * Pins the known crash table from the stored entries up to the answer for a single plan step. The
 * tests go layer by layer: the embedded table, the parser for such a document, the match of a
 * system, backend, role, variant and workload, and the lookup that takes those values out of a
 * step and a run configuration. The two reason strings below serve as identities: the match tests
 * tell by them which entry answered, so rewording a reason in the table fails three of the four
 * tests.
 */
#include "known_crashes.h"

#include <gtest/gtest.h>

#include <memory>

#include "step_fixture.h"

namespace zentrik {
namespace {

const std::string kEntry1 =
    "known Core ML GPU abort on transformers with symmetric int8 weights (MPSGraph 'MLIR pass "
    "manager failed'), macOS 26; asymmetric int8 is unaffected";
const std::string kEntry2 =
    "known Core ML GPU crash (SIGSEGV) on transformers with coremltools' default int8 activation "
    "placement (residual adds and linear outputs quantized), macOS 26";

TEST(KnownCrashes, TheEmbeddedTable) {
  const std::vector<Json> entries = loadKnownCrashes();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].at("reason"), kEntry1);
  EXPECT_EQ(entries[1].at("reason"), kEntry2);
  EXPECT_EQ(entries[0].at("workloads"),
            Json::parse(R"(["granite_125m", "granite_30m", "llm_prefill", "llm_decode"])"));
  EXPECT_EQ(entries[1].at("recipe_contains"),
            Json::parse(R"(["linear_quantize_activations int8 symmetric"])"));
  // A key left out sets no condition. The first entry has none for activations, so in MatchRules
  // it answers int8 weights with fp16 and with int8 activations alike.
  EXPECT_FALSE(entries[0].contains("act"));
  EXPECT_FALSE(entries[1].contains("weights"));
}

TEST(KnownCrashes, AnyParseOrTypeErrorListsNone) {
  // The smallest entry used here. Placed beside a bad one it shows that errors are not skipped
  // entry by entry: this entry followed by 7 gives 0 entries, not 1.
  const std::string ok = R"({"backend": "b", "role": "gpu"})";
  struct Case {
    std::string document;
    size_t entries;
  } cases[] = {
      {R"({"entries": [)" + ok + "]}", 1},
      {R"({"entries": [)" + ok + R"(, {"backend": "b", "role": "gpu", "os": "", "weights": [],
        "act": null, "reason": 3}]})", 2},
      {R"({"entries": [)" + ok, 0},
      {"[]", 0},
      {R"({"entries": {}})", 0},
      {R"({"entries": [)" + ok + ", 7]}", 0},
      {R"({"entries": [{"role": "gpu"}]})", 0},
      {R"({"entries": [{"backend": "b", "role": 1}]})", 0},
      {R"({"entries": [{"backend": "b", "role": "gpu", "os": ["macOS"]}]})", 0},
      {R"({"entries": [{"backend": "b", "role": "gpu", "weights": "int8"}]})", 0},
      {R"({"entries": [{"backend": "b", "role": "gpu", "workloads": ["a", 2]}]})", 0},
      {R"({"entries": [{"backend": "b", "role": "gpu", "recipe_contains": {"a": 1}}]})", 0},
  };
  for (const Case& c : cases) EXPECT_EQ(knownCrashesFrom(c.document).size(), c.entries) << c.document;
}

TEST(KnownCrashes, MatchRules) {
  const Json mac26 = {{"os", "macOS"}, {"os_version", "26.1"}};
  struct Case {
    Json system;
    const char* backend;
    const char* role;
    const char* weights;
    const char* act;
    const char* workload;
    // An empty recipe does not rule out a match, but a filled one must contain the entry's text.
    // "asymmetric" itself contains "symmetric", so that bare word could not keep the two kinds
    // apart. For the second entry, extra text in front is fine, while a recipe that stops at
    // "int8" is too short.
    const char* recipe;
    // Empty when no entry applies. Most rows change one value of a matching case, so a failure
    // points to the condition that broke.
    std::optional<std::string> reason;
  } cases[] = {
      {mac26, "coreml", "gpu", "int8", "fp16", "llm_decode", "linear_symmetric per-channel", kEntry1},
      {mac26, "coreml", "gpu", "int8", "fp16", "llm_decode", "", kEntry1},
      {mac26, "coreml", "gpu", "int8", "fp16", "llm_decode", "linear asymmetric", std::nullopt},
      {{{"os", "macOS"}, {"os_version", "15.4"}}, "coreml", "gpu", "int8", "fp16", "llm_decode", "", std::nullopt},
      {{{"os", "macOS"}}, "coreml", "gpu", "int8", "fp16", "llm_decode", "", std::nullopt},
      {{{"os", "Windows"}, {"os_version", "26.100"}}, "coreml", "gpu", "int8", "fp16", "llm_decode", "", std::nullopt},
      {Json::object(), "coreml", "gpu", "int8", "fp16", "llm_decode", "", std::nullopt},
      {mac26, "coreml", "npu", "int8", "fp16", "llm_decode", "", std::nullopt},
      {mac26, "onnxruntime", "gpu", "int8", "fp16", "llm_decode", "", std::nullopt},
      {mac26, "coreml", "gpu", "int8", "fp16", "resnet50", "", std::nullopt},
      {mac26, "coreml", "gpu", "fp16", "fp16", "llm_decode", "", std::nullopt},
      // Entry 2: int8 activations on the two granite workloads.
      {mac26, "coreml", "gpu", "fp16", "int8", "granite_30m", "", kEntry2},
      {mac26, "coreml", "gpu", "fp16", "int8", "granite_30m", "x linear_quantize_activations int8 symmetric", kEntry2},
      {mac26, "coreml", "gpu", "fp16", "int8", "granite_30m", "linear_quantize_activations int8", std::nullopt},
      {mac26, "coreml", "gpu", "fp16", "int8", "llm_decode", "", std::nullopt},
      // Both match: the first entry wins.
      {mac26, "coreml", "gpu", "int8", "int8", "granite_125m", "", kEntry1},
  };
  for (const Case& c : cases) {
    Variant variant;
    variant.weights = c.weights;
    variant.act = c.act;
    variant.recipe = c.recipe;
    Workload workload;
    workload.id = c.workload;
    EXPECT_EQ(knownCrash(c.system, c.backend, c.role, variant, workload), c.reason)
        << c.system.dump() << " " << c.backend << " " << c.role << " " << c.weights << " " << c.act
        << " " << c.workload << " '" << c.recipe << "'";
  }
}

TEST(KnownCrashes, CrashReasonOfAStep) {
  auto workload = std::make_shared<Workload>();
  workload->id = "granite_125m";
  Step step;
  step.workload = workload;
  // The backend is named both here and in the target, and the two agree, so the expected result
  // holds whichever of them the lookup reads.
  step.backend = std::make_shared<testing::NamedBackend>("coreml");
  step.target.backend = "coreml";
  step.target.key = "gpu";
  step.target.role = "gpu";
  step.variant.weights = "int8";
  step.variant.recipe = "linear_symmetric";
  const Json mac26 = {{"os", "macOS"}, {"os_version", "26.0"}};
  RunConfig config;
  EXPECT_EQ(crashReason(config, mac26, step), kEntry1);
  EXPECT_EQ(crashReason(config, {{"os", "Windows"}, {"os_version", "26.0"}}, step), std::nullopt);
  // Step and system stay as in the first check, so the flag alone turns the reason into no reason.
  config.includeKnownCrashes = true;
  EXPECT_EQ(crashReason(config, mac26, step), std::nullopt);
}

}  // namespace
}  // namespace zentrik
