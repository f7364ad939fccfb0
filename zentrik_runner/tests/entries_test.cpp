/*
 * Checks the JSON entries that describe a step's outcome and the verdict on whether a run's record
 * is comparable. buildEntry is tested first on its own, with identity keys, then stats, then an
 * error or skip key. The later tests fill a RunState's journal by step index and read it back
 * through the event entries and recordEntries, so a step's outcome depends on which journal fields
 * were set. The last test feeds comparability a record, a config and a suite, which each
 * contribute reasons.
 */
#include "entries.h"

#include <gtest/gtest.h>

#include "attempt_rules.h"
#include "step_fixture.h"

namespace zentrik {
namespace {

using testing::makeStep;
using testing::peakStep;

// Sets values that differ from those a plain step reports, such as validated false and division
// optimized, so a key filled from a default would show.
Step describedStep() {
  Step step = makeStep({.targetKey = "npu", .role = "npu", .variantId = "net.a8w8", .precision = "a8w8"});
  step.variant.division = "optimized";
  step.variant.act = "int8";
  step.variant.weights = "int8";
  step.variant.sha256 = "ab12";
  step.variant.validated = false;
  step.variant.quant = "qdq";
  return step;
}

TEST(BuildEntry, IdentityKeysInOrder) {
  EXPECT_EQ(buildEntry(describedStep(), Json{{"ips", 3.0}}), Json::parse(R"({
    "workload": "net", "kind": "network", "target": "onnxruntime:npu", "backend": "onnxruntime",
    "role": "npu", "precision": "a8w8", "variant": "onnx-a8w8", "variant_id": "net.a8w8",
    "division": "optimized", "act": "int8", "weights": "int8", "sha256": "ab12",
    "validated": false, "quant": "qdq", "stats": {"ips": 3.0}})"));
  // Without a checksum or quant the keys are still present and hold null; at() would throw if they
  // were left out.
  const Json plain = buildEntry(makeStep({}), std::nullopt);
  EXPECT_EQ(plain.at("sha256"), nullptr);
  EXPECT_EQ(plain.at("quant"), nullptr);
  EXPECT_EQ(plain.at("validated"), true);
  EXPECT_EQ(plain.at("division"), "standard");
}

// A skip reason wins over an error text. Otherwise, stats supply the error from their own "error"
// key, with empty or null meaning none, and the error argument matters only when there are no
// stats. With neither stats nor an argument, a general failure text is used.
TEST(BuildEntry, ErrorsAndSkips) {
  struct Case {
    std::optional<Json> stats;
    std::optional<std::string> error;
    std::optional<std::string> reason;
    Json tail;  // the keys after "stats"
  } cases[] = {
      // Partial figures of an attempt that crashed in its accuracy check.
      {Json{{"ips", 5.0}, {"error", "accuracy check worker exited"}}, std::nullopt, std::nullopt,
       {{"error", "accuracy check worker exited"}}},
      {std::nullopt, std::nullopt, std::nullopt, {{"error", "failed to load or run"}}},
      {std::nullopt, "NativeBackendError: no", std::nullopt, {{"error", "NativeBackendError: no"}}},
      // With stats the argument is not used.
      {Json{{"ips", 5.0}}, "ignored", std::nullopt, Json::object()},
      {Json{{"ips", 5.0}, {"error", ""}}, std::nullopt, std::nullopt, Json::object()},
      {Json{{"ips", 5.0}, {"error", nullptr}}, std::nullopt, std::nullopt, Json::object()},
      {std::nullopt, "x", "known crash", {{"skipped", "known crash"}}},
  };
  for (const Case& c : cases) {
    const Json entry = buildEntry(makeStep({}), c.stats, c.error, c.reason);
    // The stats are stored unchanged, so an error inside them appears both there and at the top
    // level.
    EXPECT_EQ(entry.at("stats"), c.stats ? *c.stats : Json(nullptr));
    Json tail = Json::object();
    bool after = false;
    for (auto it = entry.begin(); it != entry.end(); ++it) {
      // The flag is updated after this check, so "stats" itself stays out of the tail. This relies
      // on objects iterating in insertion order; sorted keys would put identity keys such as
      // "target" after "stats".
      if (after) tail[it.key()] = it.value();
      after = after || it.key() == "stats";
    }
    EXPECT_EQ(tail, c.tail) << entry;
  }
  EXPECT_EQ(skippedEntry(makeStep({}), "r"), buildEntry(makeStep({}), std::nullopt, std::nullopt, "r"));
}

RunState runOf(std::vector<Step> steps) { return RunState(RunConfig{}, std::move(steps), 0); }

TEST(EntryEvents, ProvisionalLaterAndSingleAttempt) {
  RunState state = runOf({peakStep(), makeStep({})});
  state.journal.attempts[0] = Json::parse(R"([{"ips": 10.0, "loop_s": 1.0}])");
  state.journal.attempts[1] = Json::parse(R"([{"ips": 4.0}, {"ips": 6.0}])");

  const Json provisional = provisionalEntry(state, 0);
  EXPECT_EQ(provisional.at("provisional"), true);
  EXPECT_EQ(provisional.at("stats"), Json::parse(R"({"ips": 10.0, "attempts": [
    {"ips": 10.0, "median_ms": null, "drift": null, "sustain_pct": null}]})"));

  // A later attempt alone, with its number and the planned attempts.
  const Json later = attemptEntry(state.steps[1], Json{{"ips", 6.0}, {"probe_s", 1.0}}, 2);
  EXPECT_EQ(later.at("stats").at("ips"), 6.0);
  EXPECT_FALSE(later.at("stats").contains("probe_s"));
  EXPECT_EQ(later.at("stats").at("attempts").size(), 1u);
  std::vector<std::string> keys;
  for (auto it = later.begin(); it != later.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(std::vector<std::string>(keys.end() - 3, keys.end()),
            (std::vector<std::string>{"provisional", "attempt", "attempts_planned"}));
  EXPECT_EQ(later.at("attempt"), 2);
  EXPECT_EQ(later.at("attempts_planned"), 5);

  const Json single = singleAttemptEntry(state, 1, kNetworkSettledWhy);
  EXPECT_EQ(single.at("single_attempt"), kNetworkSettledWhy);
  // The spread is the fastest over the slowest minus one: 6 / 4 - 1 = 0.5.
  EXPECT_EQ(single.at("stats").at("repeat_spread"), 0.5);
}

TEST(RecordEntries, OnePerStepThatEndedAnAttempt) {
  // Each step gets a different outcome, named by its variant id. The journal stays untouched for
  // "cut" at index 3, which stands for a step that never ended an attempt.
  RunState state = runOf({makeStep({.variantId = "skipped"}), makeStep({.variantId = "screened"}),
                          makeStep({.variantId = "failed"}), makeStep({.variantId = "cut"}),
                          makeStep({.variantId = "crashed"}), makeStep({.variantId = "done"})});
  RunJournal& j = state.journal;
  j.skipped[0] = "known crash";
  j.attempts[1] = Json::parse(R"([{"ips": 1.0}])");
  j.settled[1] = kNetworkSettledWhy;
  j.errors[2] = "StateError: boom";
  j.attempts[4] = Json::parse(R"([{"ips": 2.0}, {"ips": 2.0}])");
  j.crashed[4] = Json::parse(R"([{"attempt": 3, "why": "worker crashed"}])");
  j.attempts[5] = Json::parse(R"([{"ips": 3.0}])");
  // An error next to an attempt with stats must not reach the entry, or a finished step would read
  // as failed.
  j.errors[5] = "not used: there are stats";

  const Json entries = recordEntries(state);
  // Six steps give five entries because "cut" is left out. From there on positions shift:
  // entries[3] belongs to step 4 and entries[4] to step 5.
  ASSERT_EQ(entries.size(), 5u);
  std::vector<std::string> ids;
  for (const Json& e : entries) ids.push_back(e.at("variant_id"));
  EXPECT_EQ(ids, (std::vector<std::string>{"skipped", "screened", "failed", "crashed", "done"}));
  EXPECT_EQ(entries[0].at("skipped"), "known crash");
  EXPECT_EQ(entries[0].at("stats"), nullptr);
  EXPECT_FALSE(entries[0].contains("error"));
  EXPECT_EQ(entries[1].at("single_attempt"), kNetworkSettledWhy);
  EXPECT_EQ(entries[2].at("stats"), nullptr);
  EXPECT_EQ(entries[2].at("error"), "StateError: boom");
  EXPECT_EQ(entries[3].at("crashed_attempts"), j.crashed[4]);
  EXPECT_FALSE(entries[3].contains("single_attempt"));
  EXPECT_FALSE(entries[4].contains("error"));
  // entryOf is the final entry of the events.
  EXPECT_EQ(entryOf(state, 4, std::nullopt), entries[3]);
  // Asked directly about the step without any outcome, entryOf still returns an entry with the
  // general failure text; leaving such steps out is up to recordEntries.
  EXPECT_EQ(entryOf(state, 3, std::nullopt).at("error"), "failed to load or run");
}

// With evalSets false only "a" has an evaluation set, so the single scored workload "b" without
// one is enough to give the reason. The unscored "u" never has one, which must not count against
// the pack.
Suite suiteWith(bool evalSets) {
  Suite suite;
  for (const char* id : {"a", "b"}) {
    auto w = std::make_shared<Workload>();
    w->id = id;
    if (evalSets || std::string(id) == "a") w->eval = EvalSpec{};
    suite.workloads.push_back(w);
  }
  auto unscored = std::make_shared<Workload>();  // needs no evaluation set
  unscored->id = "u";
  unscored->scored = false;
  suite.workloads.push_back(unscored);
  return suite;
}

// Reasons come in a fixed order, whatever the order of the record's keys. Only the boolean true
// verifies the pack, so 1 does not, while a missing "stopped" or "system" raises no reason. A null
// or missing "scores" means no peak result. A peak is unstable only when "stable" is false: the
// CPU row lacks the key and stays comparable.
TEST(Comparability, ReasonsInOrder) {
  const Json fine = Json::parse(R"({"stopped": false, "pack_verified": true, "system": {"emulated": false},
                                    "scores": {"zentrik": {"stable": true, "role": "npu"}}})");
  struct Case {
    Json record;
    bool quick;
    bool largePeak;
    bool evalSets;
    std::vector<std::string> reasons;
  } cases[] = {
      {fine, false, false, true, {}},
      {Json::parse(R"({"stopped": true, "pack_verified": true})"), false, false, true,
       {"stopped", "no peak result with verified math"}},
      {Json::parse(R"({"stopped": true, "scores": null})"), true, true, false,
       {"stopped", "quick run", "large-batch peak on every GPU", "workload pack not verified",
        "workload pack has no eval sets", "no peak result with verified math"}},
      {Json::parse(R"({"pack_verified": 1, "system": {"emulated": true}, "scores": {"zentrik": {"stable": false, "role": "npu"}}})"),
       true, false, true,
       {"quick run", "x64 build under emulation", "workload pack not verified", "NPU peak unstable between attempts"}},
      {Json::parse(R"({"pack_verified": true, "scores": {"zentrik": {"stable": false, "role": "gpu"}}})"), false,
       false, true, {"GPU peak unstable between attempts"}},
      {Json::parse(R"({"pack_verified": true, "scores": {"zentrik": {"role": "cpu"}}})"), false, false, true, {}},
      {Json::object(), false, false, true, {"workload pack not verified", "no peak result with verified math"}},
  };
  for (const Case& c : cases) {
    RunConfig config;
    config.quick = c.quick;
    config.largePeak = c.largePeak;
    // The quick and large-batch reasons come from the config and the evaluation-set reason from
    // the suite, so the record alone cannot settle the verdict.
    const Comparability out = comparability(c.record, config, suiteWith(c.evalSets));
    EXPECT_EQ(out.reasons, c.reasons) << c.record;
    EXPECT_EQ(out.comparable, c.reasons.empty()) << c.record;
  }
}

}  // namespace
}  // namespace zentrik
