/*
 * Feeds small hand-made entries to the scoring functions and checks which of them count, how they
 * combine and in what order the results come out. scoreRun is tested as a whole first;
 * utilization, the optimized score, the precision profile and the best engine are then also called
 * on their own. Most tests share the suite, the targets and the entry builder below, so a change
 * to one of their defaults moves expected numbers in many places. Network scores are geometric
 * means, and many figures are picked so that an arithmetic mean would give another result.
 */
#include "scores.h"

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "run_entries.h"
#include "statistics_keys.h"

namespace zentrik {
namespace {

using testing::keysOf;
using testing::suiteOf;

// Two scored networks, a language model that is not scored, a peak test and a large-batch one.
const Suite kSuite = suiteOf({{"net_a"},
                              {"net_b"},
                              {"lm", "network", "standard", false, 1e9, 32},
                              {"gemm", "peak", "standard", false},
                              {"gemm_large", "peak", "large", false}});

// The role is passed separately because it needn't match the key: "idle" below is a second target
// with the cpu role.
Target target(const std::string& backend, const std::string& key, const std::string& role) {
  Target t;
  t.backend = backend;
  t.key = key;
  t.role = role;
  t.name = key + " name";
  return t;
}

// The order matters: cpu comes before npu, which decides the headline when their peaks are equal.
const std::vector<Target> kTargets = {target("ort", "cpu", "cpu"), target("ort", "gpu", "gpu"),
                                      target("ort", "npu", "npu"), target("ort", "idle", "cpu")};

// An entry of `target` (its role from the key) with stats merged over the defaults.
Json entry(const std::string& target, const std::string& workload, const std::string& extra = "") {
  // The merge goes into nested objects, so an extra that sets only tops keeps ips at 100. A null
  // in the extra replaces the default, which is how the tests below take away a gate result or a
  // placement.
  return testing::scoredEntry(target, workload, extra,
                              {{"ips", 100.0},
                               {"tops", 10.0},
                               {"gate_pass", true},
                               {"gate_pass_strict", true},
                               {"placement", {{"accel_pct", 100.0}}}});
}

// Chosen to match the npu's int8 peak of 40 in runEntries, which gives a ratio of 40 / 50 = 0.8.
const Json kNpuFigure = Json::parse(R"({"tops": 50, "act": "int8", "source": "vendor sheet"})");

// cpu: complete networks, peak 40. gpu: only net_a (incomplete, however fast), peak 20. npu:
// complete but net_b fails the strict gate; int8 peak 40 (equal to the cpu's).
Json runEntries() {
  // The cpu's networks have 2 and 8 tops, so its geometric mean is 4 while an arithmetic one would
  // be 5. The gpu's 900 is far above the rest to show that speed doesn't make up for a missing
  // network.
  return Json::array({
      entry("ort:cpu", "net_a", R"({"stats":{"tops":2.0}})"),
      entry("ort:cpu", "net_b", R"({"stats":{"tops":8.0}})"),
      entry("ort:cpu", "gemm", R"({"stats":{"tops":40.0}})"),
      entry("ort:gpu", "net_a", R"({"stats":{"tops":900.0,"ips":9000.0}})"),
      entry("ort:gpu", "gemm", R"({"stats":{"tops":20.0}})"),
      entry("ort:npu", "net_a", R"({"stats":{"tops":5.0}})"),
      entry("ort:npu", "net_b", R"({"stats":{"tops":5.0,"gate_pass_strict":false}})"),
      entry("ort:npu", "gemm", R"({"precision":"int8","act":"int8","variant_id":"gemm-int8",
            "stats":{"tops":40.0}})"),
      entry("ort:idle", "lm", R"({"stats":{"tops":1.0}})"),
  });
}

TEST(ScoreRun, RolesHeadlineAndTargetsInTheirOrders) {
  const Json scores = scoreRun(runEntries(), kSuite, kTargets, kNpuFigure);
  // The expected list isn't alphabetical, so this and the other keysOf checks fix the order in
  // which the keys are written, not just which keys exist.
  EXPECT_EQ(keysOf(scores), (std::vector<std::string>{"zentrik", "peak", "delivered", "targets",
                                                      "best_engine", "utilization", "llm"}));
  // Equal peaks on cpu and npu: the cpu, walked first, keeps the headline.
  EXPECT_EQ(scores["zentrik"], Json::parse(R"({"tops":40.0,"role":"cpu","target":"ort:cpu",
      "name":"cpu name","precision":"fp16","act":"fp16","workload":"gemm","stable":null})"));
  // The gpu appears here although it is missing from delivered below: a peak needs no complete set
  // of networks.
  EXPECT_EQ(keysOf(scores["peak"]), (std::vector<std::string>{"cpu", "gpu", "npu"}));
  EXPECT_EQ(scores["peak"]["npu"], Json::parse(R"({"tops":40.0,"role":"npu","target":"ort:npu",
      "name":"npu name","precision":"int8","act":"int8","workload":"gemm","stable":null})"));
  // The gpu's overall is incomplete, so it is no delivered role despite its tops.
  EXPECT_EQ(keysOf(scores["delivered"]), (std::vector<std::string>{"cpu", "npu"}));
  // sqrt(2 * 8) = 4. The high accuracy figure is the same because both networks also pass the
  // strict gate.
  EXPECT_EQ(scores["delivered"]["cpu"], Json::parse(R"({"target":"ort:cpu","name":"cpu name",
      "tops":4.0,"complete":true,"verified":true,"stable":null,"high_accuracy":4.0})"));
  EXPECT_TRUE(scores["delivered"]["npu"]["high_accuracy"].is_null());  // strict score incomplete
  // The target measured only on an unscored network has neither score nor peak.
  EXPECT_EQ(keysOf(scores["targets"]), (std::vector<std::string>{"ort:cpu", "ort:gpu", "ort:npu"}));
  EXPECT_EQ(keysOf(scores["targets"]["ort:npu"]),
            (std::vector<std::string>{"role", "name", "overall", "peak", "high_accuracy", "profile",
                                      "optimized"}));
  // No entry is from the optimized division, so the key is present with null instead of being left
  // out.
  EXPECT_TRUE(scores["targets"]["ort:npu"]["optimized"].is_null());
  // Judged for each network alone, so the gpu can win net_a while net_b is missing from its
  // results.
  EXPECT_EQ(scores["best_engine"]["net_a"], Json::parse(R"({"target":"ort:gpu","role":"gpu",
      "precision":"fp16","tops":900.0,"residency_pct":100.0})"));
  EXPECT_EQ(scores["utilization"], Json::parse(R"({"marketed_tops":50,"act":"int8",
      "source":"vendor sheet","status":"ok","peak_tops":40.0,"ratio":0.8})"));
  EXPECT_EQ(
      keysOf(scores["utilization"]),
      (std::vector<std::string>{"marketed_tops", "act", "source", "status", "peak_tops", "ratio"}));
  // The result came from the target "idle" but is listed under its role, cpu. An entry without a
  // token figure still gets a row, with null for the speed.
  EXPECT_EQ(scores["llm"], Json::parse(R"({"lm":{"cpu":{"tokens_per_s":null,"target":"ort:idle",
      "precision":"fp16","residency_pct":100.0,"on_accel":true}}})"));
  EXPECT_EQ(find(scores, "large_peak"), nullptr);
}

TEST(ScoreRun, LargeBatchPeakHeadlinesOnlyWhenStrictlyGreater) {
  // The standard peak to beat is 40. The tie at 40.0 must leave the headline alone, and 40.5 must
  // take it.
  for (const double largeTops : {40.0, 40.5}) {
    Json entries = runEntries();
    entries.push_back(
        entry("ort:gpu", "gemm_large",
              R"({"stats":{"tops":)" + std::to_string(largeTops) + R"(,"repeat_cv":0.01}})"));
    // No marketed figure is passed, which gives the utilization status checked at the end of the
    // loop.
    const Json scores = scoreRun(entries, kSuite, kTargets, nullptr);
    EXPECT_EQ(keysOf(scores).back(), "large_peak");
    EXPECT_EQ(keysOf(scores["large_peak"]), std::vector<std::string>{"gpu"});
    EXPECT_EQ(keysOf(scores["large_peak"]["gpu"]),
              (std::vector<std::string>{"tops", "target", "name", "precision", "act", "workload",
                                        "stable"}));
    // Position 4 is right after "peak"; a target without a large-batch result has no such key at
    // all.
    EXPECT_EQ(keysOf(scores["targets"]["ort:gpu"])[4], "large_peak");
    EXPECT_EQ(find(scores["targets"]["ort:cpu"], "large_peak"), nullptr);
    if (largeTops == 40.0) {
      EXPECT_EQ(scores["zentrik"]["target"], "ort:cpu");
      // The tier key appears only when the large-batch peak takes the headline, so its absence
      // means a standard one.
      EXPECT_EQ(find(scores["zentrik"], "tier"), nullptr);
    } else {
      // "stable" is true here because this entry carries a repeat_cv of 0.01; the headlines
      // without one show null.
      EXPECT_EQ(scores["zentrik"], Json::parse(R"({"tops":40.5,"role":"gpu","target":"ort:gpu",
          "name":"gpu name","precision":"fp16","act":"fp16","workload":"gemm_large",
          "stable":true,"tier":"large"})"));
      EXPECT_EQ(keysOf(scores["zentrik"]),
                (std::vector<std::string>{"tops", "role", "target", "name", "precision", "act",
                                          "workload", "stable", "tier"}));
    }
    EXPECT_EQ(scores["utilization"]["status"], "no marketed figure");
  }
}

TEST(ScoreRun, NoEligiblePeakLeavesNoHeadlineAndNoUtilization) {
  // Each target fails to give a peak in its own way: the npu's gate result is unknown, the gpu has
  // only 89 % placement, and the cpu ran no peak test.
  const Json entries = Json::array({
      entry("ort:npu", "gemm", R"({"stats":{"gate_pass":null}})"),
      entry("ort:gpu", "gemm", R"({"stats":{"placement":{"accel_pct":89}}})"),
      entry("ort:cpu", "net_a"),
  });
  const Json scores = scoreRun(entries, kSuite, kTargets, kNpuFigure);
  EXPECT_TRUE(scores["zentrik"].is_null());
  EXPECT_EQ(scores["peak"], Json::object());
  // Null even though a marketed figure was passed in, as there is no peak to hold against it.
  EXPECT_TRUE(scores["utilization"].is_null());
  EXPECT_EQ(scores["delivered"], Json::object());  // net_b missing
  // The target still gets its row, and a peak object whose tops is null, since it was measured but
  // has nothing that counts.
  EXPECT_EQ(scores["targets"]["ort:npu"]["peak"]["tops"], nullptr);
  EXPECT_EQ(keysOf(scores["targets"]), (std::vector<std::string>{"ort:cpu", "ort:gpu", "ort:npu"}));
}

TEST(Utilization, FourFormsOfTheMarketedFigure) {
  // Only the first two rows may count, and the better one gives 36. Each 99 would win if its rule
  // broke: one has no gate result, one is a large-batch test and one belongs to another target.
  const Json entries = Json::array({
      entry("ort:npu", "gemm", R"({"act":"int8","stats":{"tops":30.0}})"),
      entry("ort:npu", "gemm", R"({"act":"int8","stats":{"tops":36.0}})"),
      entry("ort:npu", "gemm", R"({"act":"int8","stats":{"tops":99.0,"gate_pass":null}})"),
      entry("ort:npu", "gemm_large", R"({"act":"int8","stats":{"tops":99.0}})"),
      entry("ort:gpu", "gemm", R"({"act":"int8","stats":{"tops":99.0}})"),
  });
  struct Case {
    Json marketed;
    Json expected;
  };
  // The forms in order: no usable figure (null, empty or null tops), a figure without a precision,
  // a precision with no result (the npu has only int8 here), and a match, where 36 / 45 = 0.8.
  const std::vector<Case> cases = {
      {nullptr, Json::parse(R"({"status":"no marketed figure"})")},
      {Json::object(), Json::parse(R"({"status":"no marketed figure"})")},
      {Json::parse(R"({"tops":null,"act":"int8","source":"s"})"),
       Json::parse(R"({"status":"no marketed figure"})")},
      {Json::parse(R"({"tops":45,"act":null,"source":"s"})"),
       Json::parse(R"({"status":"precision not stated","marketed_tops":45,"source":"s"})")},
      {Json::parse(R"({"tops":45,"act":"fp16","source":null})"),
       Json::parse(R"({"marketed_tops":45,"act":"fp16","source":null,
                       "status":"no result at the marketed precision"})")},
      {Json::parse(R"({"tops":45,"act":"int8","source":"s"})"),
       Json::parse(R"({"marketed_tops":45,"act":"int8","source":"s","status":"ok",
                       "peak_tops":36.0,"ratio":0.8})")},
  };
  for (const Case& c : cases) {
    const Json got = utilization(entries, kSuite, "ort:npu", c.marketed);
    EXPECT_EQ(got, c.expected) << c.marketed.dump();
    // Compares the keys as a sequence too, so the order of the fields is tested for each form.
    EXPECT_EQ(keysOf(got), keysOf(c.expected)) << c.marketed.dump();
  }
}

TEST(ScoreRun, LanguageModelTokensPerRole) {
  // Language models are reported more freely than scores. The npu row with 640 tokens is not
  // validated, optimized, a single attempt and without a gate result, yet it is used; the gpu's
  // rows are dropped, one for a failed gate and one for being skipped.
  const Json entries = Json::array({
      entry("ort:cpu", "lm", R"({"stats":{"tokens_per_s":320.0,"placement":null}})"),
      entry("ort:npu", "lm", R"({"validated":false,"division":"optimized","single_attempt":"x",
            "stats":{"tokens_per_s":640.0,"ips":20.0,"gate_pass":null,"placement":{"accel_pct":40}}})"),
      entry("ort:npu", "lm", R"({"stats":{"tokens_per_s":9.0,"ips":10.0}})"),
      entry("ort:gpu", "lm", R"({"stats":{"tokens_per_s":999.0,"gate_pass":false}})"),
      entry("ort:gpu", "lm", R"({"skipped":"known crash","stats":{"tokens_per_s":999.0}})"),
  });
  const Json scores = scoreRun(entries, kSuite, kTargets, nullptr);
  // An unknown placement gives a null residency but still counts as on the accelerator, while a
  // known 40 % does not.
  EXPECT_EQ(scores["llm"], Json::parse(R"({"lm":{
      "cpu":{"tokens_per_s":320.0,"target":"ort:cpu","precision":"fp16","residency_pct":null,"on_accel":true},
      "npu":{"tokens_per_s":640.0,"target":"ort:npu","precision":"fp16","residency_pct":40.0,"on_accel":false}}})"));

  // When the only entry fails its gate, the model itself is left out, rather than listed with no
  // roles.
  const Json failing = Json::array({entry("ort:npu", "lm", R"({"stats":{"gate_pass":false}})")});
  EXPECT_EQ(scoreRun(failing, kSuite, kTargets, nullptr)["llm"], Json::object());
}

// Covers when the optimized score exists at all and how it mixes divisions: for each network the
// better of the optimized and the standard result is used.
TEST(OptimizedScore, OnlyForTargetsWithOptimizedEntries) {
  const Json standard = Json::array({entry("ort:npu", "net_a"), entry("ort:npu", "net_b")});
  // Standard results alone give no value, so a caller can tell "nothing optimized" from a score
  // equal to the standard one.
  EXPECT_EQ(optimizedScore(standard, kSuite, "ort:npu"), std::nullopt);

  Json entries = standard;
  entries.push_back(
      entry("ort:npu", "net_a", R"({"division":"optimized","stats":{"ips":400.0,"tops":40.0}})"));
  entries.push_back(entry("ort:npu", "net_b", R"({"division":"optimized","single_attempt":"s",
      "stats":{"ips":900.0,"tops":90.0}})"));
  // net_a: the optimized 40 beats the standard 10; net_b: the single attempt does not count.
  const std::optional<Json> both = optimizedScore(entries, kSuite, "ort:npu");
  ASSERT_TRUE(both);
  // The geometric mean of 40 for net_a and the standard 10 for net_b: sqrt(400) = 20.
  EXPECT_DOUBLE_EQ(both->at("tops").get<double>(), 20.0);
  EXPECT_EQ(both->at("complete"), true);
  EXPECT_EQ(optimizedScore(entries, kSuite, "ort:gpu"), std::nullopt);
  // entries[2] is the optimized net_a row. Without net_b the score is 40 from one network and is
  // marked incomplete.
  const Json onlyOptimized = Json::array({entries[2]});
  EXPECT_EQ(optimizedScore(onlyOptimized, kSuite, "ort:npu"),
            Json::parse(R"({"tops":40.0,"complete":false})"));
  // With no scored network in the suite nothing can be missing, so complete is true while tops is
  // null.
  EXPECT_EQ(
      optimizedScore(onlyOptimized, suiteOf({{"gemm", "peak", "standard", false}}), "ort:npu"),
      Json::parse(R"({"tops":null,"complete":true})"));
}

TEST(PrecisionProfile, RowsPerPrecisionAndSpeedUpOverFp16) {
  const Suite suite =
      suiteOf({{"net_a"}, {"gemm", "peak"}, {"conv", "peak"}, {"big", "peak", "large"}});
  const Json entries = Json::array({
      entry("ort:npu", "gemm", R"({"precision":"int8","variant_id":"g8","stats":{"ips":400.0}})"),
      entry("ort:npu", "gemm", R"({"variant_id":"g16a","stats":{"ips":50.0}})"),
      entry("ort:npu", "gemm", R"({"variant_id":"g16b","stats":{"ips":100.0}})"),
      entry("ort:npu", "conv", R"({"variant_id":"c16","stats":{"ips":100.0}})"),
      entry("ort:npu", "conv", R"({"precision":"int8","variant_id":"c8","stats":{"ips":100.0}})"),
      // An fp16 entry that may not count gives no baseline: int4 has none.
      entry("ort:npu", "conv", R"({"precision":"int4","variant_id":"c4","validated":null,
            "stats":{"ips":800.0,"gate_pass_strict":null}})"),
      entry("ort:npu", "gemm", R"({"precision":null,"variant_id":"gn","stats":{"ips":1.0}})"),
      entry("ort:npu", "big", R"({"precision":"bf16","stats":{"ips":1.0}})"),
      entry("ort:npu", "net_a", R"({"precision":"bf16","stats":{"ips":1.0}})"),
      entry("ort:npu", "gemm", R"({"precision":"fp8","stats":{"ips":0}})"),
  });
  // Speed-ups are averaged geometrically over the workloads: int8 has 4 on gemm and 1 on conv,
  // which gives sqrt(4) = 2, not 2.5.
  const Json profile = precisionProfile(entries, suite, "ort:npu");
  // Precisions come in the order they first appear, and a null precision is filed under the text
  // "null". bf16 is missing because it was measured only on a large-batch test and a network, and
  // fp8 because its ips is 0.
  EXPECT_EQ(keysOf(profile), (std::vector<std::string>{"int8", "fp16", "int4", "null"}));
  EXPECT_TRUE(profile["fp16"]["speedup_vs_fp16"].is_null());
  // int8: gemm 400 / 100 (the later fp16 baseline) and conv 100 / 100.
  EXPECT_DOUBLE_EQ(profile["int8"]["speedup_vs_fp16"].get<double>(), 2.0);
  // There is one row for each precision and workload: g16b with 100 ips takes the place of g16a
  // with 50.
  EXPECT_EQ(profile["fp16"]["workloads"]["gemm"]["variant_id"], "g16b");
  // The only int4 row has eligible false, so its 800 ips against conv's fp16 100 gives no
  // speed-up. The row itself is still listed, as checked next.
  EXPECT_EQ(profile["int4"]["speedup_vs_fp16"], nullptr);
  EXPECT_EQ(profile["int4"]["workloads"]["conv"], Json::parse(R"({"variant_id":"c4","ips":800.0,
      "tops":10.0,"gate_pass":true,"gate_pass_strict":null,"residency_pct":100.0,
      "eligible":false,"validated":null})"));
  EXPECT_EQ(profile["int8"]["workloads"]["gemm"]["validated"], true);
  EXPECT_EQ(precisionProfile(entries, suite, "ort:gpu"), Json::object());
}

// Adds single attempts that are faster than the counted result of the same target and network, 500
// and 101 against 100 ips, and expects both to be named.
TEST(ScreenedOutliers, NamesTargetAndWorkloadOfEveryFlaggedRow) {
  Json entries = runEntries();
  entries.push_back(
      entry("ort:npu", "net_b", R"({"single_attempt":"screened","stats":{"ips":500.0}})"));
  entries.push_back(
      entry("ort:cpu", "net_a", R"({"single_attempt":"screened","stats":{"ips":101.0}})"));
  const Json scores = scoreRun(entries, kSuite, kTargets, nullptr);
  // The names follow the order of the targets, cpu before npu, although the npu's entry was added
  // first.
  EXPECT_EQ(screenedOutliers(scores), (std::vector<std::string>{"ort:cpu net_a", "ort:npu net_b"}));
  // Null scores, null targets and a null overall must all give an empty list, so a caller can pass
  // the scores of a partial record without checking them first.
  EXPECT_TRUE(screenedOutliers(nullptr).empty());
  EXPECT_TRUE(screenedOutliers(Json::parse(R"({"targets":null})")).empty());
  EXPECT_TRUE(screenedOutliers(Json::parse(R"({"targets":{"t":{"overall":null}}})")).empty());
}

TEST(BestEngine, FastestEligibleStandardEntryOfAnyTarget) {
  // The cpu and the npu tie at 300 and the first one listed wins. Each gpu row has 900 and would
  // win if its rule broke: a single attempt, the optimized division, 10 % placement and a peak
  // test.
  const Json entries = Json::array({
      entry("ort:cpu", "net_a", R"({"stats":{"ips":300.0}})"),
      entry("ort:npu", "net_a", R"({"stats":{"ips":300.0}})"),
      entry("ort:gpu", "net_a", R"({"single_attempt":"s","stats":{"ips":900.0}})"),
      entry("ort:gpu", "net_a", R"({"division":"optimized","stats":{"ips":900.0}})"),
      entry("ort:gpu", "net_b", R"({"stats":{"ips":900.0,"placement":{"accel_pct":10}}})"),
      entry("ort:gpu", "gemm", R"({"stats":{"ips":900.0}})"),
  });
  const Json best = bestEngine(entries, kSuite);
  // net_b has only an entry that may not count, so it gets no key at all instead of a null one.
  EXPECT_EQ(keysOf(best), std::vector<std::string>{"net_a"});
  EXPECT_EQ(best["net_a"]["target"], "ort:cpu");
  EXPECT_EQ(keysOf(best["net_a"]),
            (std::vector<std::string>{"target", "role", "precision", "tops", "residency_pct"}));
}

}  // namespace
}  // namespace zentrik
