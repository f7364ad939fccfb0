/*
 * Fixes the rules by which measured entries become a target's score and its peak figure.
 * Eligibility is tested first on single entries, then the small helpers, and then targetScore and
 * targetPeak, which choose among many entries of one target. Both look workloads up in the suite,
 * so an entry's workload id decides whether it can count for the score, the peak, the large peak
 * or nothing. The tests build entries that are fit to count by default and then spoil or change
 * single members.
 */
#include "run/scoring.h"

#include <cmath>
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

// Two scored networks, one unscored network, one scored network without flops, two peak tests
// and a large-batch one.
Suite testSuite() {
  return suiteOf({{"net_a"},
                  {"net_b"},
                  {"extra", "network", "standard", false},
                  {"no_flops", "network", "standard", true, std::nullopt},
                  {"gemm", "peak", "standard", false},
                  {"conv", "peak", "standard", false},
                  {"gemm_large", "peak", "large", false}});
}

// An entry with its stats; `extra` members are merged over the defaults.
Json entry(const std::string& target, const std::string& workload, const std::string& extra) {
  // The defaults pass the plain score and peak rules, so a case has to state just what it changes.
  // Members inside stats are merged one by one: giving tops leaves ips at 100. There's no
  // gate_pass_strict by default, so an entry fails the strict gate unless the test sets it.
  return testing::scoredEntry(target, workload, extra,
                              {{"ips", 100.0},
                               {"tops", 10.0},
                               {"gate_pass", true},
                               {"placement", {{"accel_pct", 100.0}}}});
}

TEST(Eligibility, ScoreAndPeakRulesOverEdgeEntries) {
  struct Case {
    const char* what;
    Json entry;
    bool plain;   // eligible with the defaults
    bool strict;  // eligible under the strict gate
    bool any;     // eligible under division "any"
    bool peak;    // peakEligible
  };
  // Where placement matters, the score needs accel_pct of at least 50 and the peak at least 90: 50
  // scores, 49.9 doesn't, 90 peaks and 89.99 doesn't. Null or text fails, and true reads as 1.0,
  // far below the bar. A cpu target needs no placement. A gate that is null lets an entry score
  // but not peak. The peak ignores the division but wants tops above zero.
  const std::vector<Case> cases = {
      {"a clean npu entry", entry("ort:npu", "gemm", R"({"stats":{"gate_pass_strict":true}})"),
       true, true, true, true},
      {"npu without placement", entry("ort:npu", "gemm", R"({"stats":{"placement":null}})"), false,
       false, false, false},
      {"gpu with accel_pct null",
       entry("ort:gpu", "gemm", R"({"stats":{"placement":{"accel_pct":null}}})"), false, false,
       false, false},
      {"npu with accel_pct as text",
       entry("ort:npu", "gemm", R"({"stats":{"placement":{"accel_pct":"80"}}})"), false, false,
       false, false},
      {"cpu without placement", entry("ort:cpu", "gemm", R"({"stats":{"placement":null}})"), true,
       false, true, true},
      {"npu at exactly 50", entry("ort:npu", "gemm", R"({"stats":{"placement":{"accel_pct":50}}})"),
       true, false, true, false},
      {"npu at 49.9", entry("ort:npu", "gemm", R"({"stats":{"placement":{"accel_pct":49.9}}})"),
       false, false, false, false},
      {"npu at exactly 90", entry("ort:npu", "gemm", R"({"stats":{"placement":{"accel_pct":90}}})"),
       true, false, true, true},
      {"npu at 89.99", entry("ort:npu", "gemm", R"({"stats":{"placement":{"accel_pct":89.99}}})"),
       true, false, true, false},
      {"accel_pct true reads as 1.0",
       entry("ort:npu", "gemm", R"({"stats":{"placement":{"accel_pct":true}}})"), false, false,
       false, false},
      {"gate not evaluated", entry("ort:cpu", "gemm", R"({"stats":{"gate_pass":null}})"), true,
       false, true, false},
      {"gate failed",
       entry("ort:cpu", "gemm", R"({"stats":{"gate_pass":false,"gate_pass_strict":true}})"), false,
       true, false, false},
      {"optimized division", entry("ort:cpu", "gemm", R"({"division":"optimized"})"), false, false,
       true, true},
      {"division null counts as standard", entry("ort:cpu", "gemm", R"({"division":null})"), true,
       false, true, true},
      {"validated null", entry("ort:cpu", "gemm", R"({"validated":null})"), false, false, false,
       false},
      {"validated false", entry("ort:cpu", "gemm", R"({"validated":false})"), false, false, false,
       false},
      {"skipped", entry("ort:cpu", "gemm", R"({"skipped":"known crash"})"), false, false, false,
       false},
      {"empty skipped text", entry("ort:cpu", "gemm", R"({"skipped":""})"), true, false, true,
       true},
      {"single attempt still peaks", entry("ort:cpu", "gemm", R"({"single_attempt":"screened"})"),
       true, false, true, true},
      {"ips zero", entry("ort:cpu", "gemm", R"({"stats":{"ips":0}})"), false, false, false, false},
      {"tops zero", entry("ort:cpu", "gemm", R"({"stats":{"tops":0.0}})"), true, false, true,
       false},
      {"no stats", entry("ort:cpu", "gemm", R"({"stats":null})"), false, false, false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(eligible(c.entry), c.plain) << c.what;
    // The strict gate looks at gate_pass_strict in place of gate_pass, not on top of it: the "gate
    // failed" case has gate_pass false and is still eligible here.
    EXPECT_EQ(eligible(c.entry, {"standard", true}), c.strict) << c.what;
    EXPECT_EQ(eligible(c.entry, {"any", false}), c.any) << c.what;
    EXPECT_EQ(peakEligible(c.entry), c.peak) << c.what;
  }
  // A division can also be asked for by its name, not just as "standard" or "any".
  EXPECT_TRUE(eligible(entry("ort:cpu", "gemm", R"({"division":"optimized"})"), {"optimized"}));
}

TEST(ScoringHelpers, GeomeanAttemptCountKeyTextAndScoredIds) {
  struct Case {
    Json values;
    std::optional<double> mean;
  };
  // Only positive numbers take part, and the root follows their count: [4.0, 0, null, 1.0] gives
  // the square root of 4 x 1 = 2. In the fourth row true and "16" are left out; counting true as 1
  // would turn 9 into 3. With nothing positive there's no mean, rather than 0.
  const std::vector<Case> cases = {
      {Json::parse("[4.0, 0, null, 1.0]"), 2.0},
      {Json::array(), std::nullopt},
      {Json::parse("[0]"), std::nullopt},
      {Json::parse("[-4.0, 9, true, \"16\"]"), 9.0},
      {Json::parse("[2, 8]"), 4.0},
  };
  for (const Case& c : cases) {
    const std::optional<double> got = geomean(std::vector<Json>(c.values.begin(), c.values.end()));
    ASSERT_EQ(got.has_value(), c.mean.has_value()) << c.values.dump();
    if (got) {
      EXPECT_DOUBLE_EQ(*got, *c.mean) << c.values.dump();
    }
  }
  EXPECT_EQ(attemptCount(Json::object()), 0);
  EXPECT_EQ(attemptCount(Json::parse(R"({"attempts":[{},{}]})")), 2);
  // A value that isn't a list counts as no attempts, even when it is a number.
  EXPECT_EQ(attemptCount(Json::parse(R"({"attempts":3})")), 0);
  // Text is used without quotes, so the string "null" and a JSON null give the same key text.
  EXPECT_EQ(keyText(nullptr), "null");
  EXPECT_EQ(keyText("fp16"), "fp16");
  EXPECT_EQ(keyText(true), "true");
  EXPECT_EQ(keyText(1.5), "1.5");
  // A workload needs both the scored flag and a flops figure, which rules out extra and no_flops,
  // and the peak workloads are unscored.
  EXPECT_EQ(scoredIds(testSuite()), (std::vector<std::string>{"net_a", "net_b"}));
}

TEST(TargetScore, NoneWithoutMeasurementAndEmptyShapeWhenNothingIsEligible) {
  const Suite suite = testSuite();
  // The gemm entry is measured, but a peak workload can't stand in for a scored network. With
  // net_a lacking ips, the target has no score at all, just like ort:gpu, which has no entries.
  const Json unmeasured = Json::array(
      {entry("ort:npu", "net_a", R"({"stats":{"ips":null}})"), entry("ort:npu", "gemm", "")});
  EXPECT_EQ(targetScore(unmeasured, suite, "ort:npu"), std::nullopt);
  EXPECT_EQ(targetScore(unmeasured, suite, "ort:gpu"), std::nullopt);

  // Both networks are measured but can't count: the first is at 30 percent, below the bar of 50,
  // and the second failed its gate. The result is then a full record with null tops, not an empty
  // optional. Residency is still averaged over the measured entries: (30 + 70) / 2 = 50.
  const Json ineligible = Json::array(
      {entry("ort:npu", "net_a", R"({"stats":{"placement":{"accel_pct":30}}})"),
       entry("ort:npu", "net_b", R"({"stats":{"gate_pass":false,"placement":{"accel_pct":70}}})")});
  const std::optional<Json> score = targetScore(ineligible, suite, "ort:npu");
  ASSERT_TRUE(score);
  EXPECT_EQ(*score, Json::parse(R"({"tops":null,"complete":false,"verified":false,"stable":null,
      "max_repeat_cv":null,"max_repeat_spread":null,"residency_pct":50.0,
      "missing":["net_a","net_b"],"workloads":{}})"));
  EXPECT_EQ(keysOf(*score), (std::vector<std::string>{"tops", "complete", "verified", "stable",
                                                      "max_repeat_cv", "max_repeat_spread",
                                                      "residency_pct", "missing", "workloads"}));
}

TEST(TargetScore, CountsTheBestEligibleEntryPerScoredWorkload) {
  const Suite suite = testSuite();
  const Json entries = Json::array({
      // net_a: two equal ips, the earlier counts; a later lower one is ignored.
      entry("ort:npu", "net_a",
            R"({"variant_id":"a1","stats":{"tops":4.0,"repeat_cv":0.01,"repeat_spread":0.02}})"),
      entry("ort:npu", "net_a", R"({"variant_id":"a2","stats":{"tops":5.0}})"),
      entry("ort:npu", "net_a", R"({"variant_id":"a3","stats":{"ips":50.0}})"),
      // net_b: the optimized one and the single attempt never count; the single attempt beats
      // the counted entry and marks it.
      entry(
          "ort:npu", "net_b",
          R"({"variant_id":"b1","precision":"int8","stats":{"tops":9.0,"ips":80.0,"gate_pass":null,
                "repeat_cv":0.07,"repeat_spread":0.1,"placement":{"accel_pct":60}}})"),
      entry("ort:npu", "net_b",
            R"({"variant_id":"b2","division":"optimized","stats":{"ips":900.0}})"),
      entry("ort:npu", "net_b",
            R"({"variant_id":"b3","single_attempt":"screened","stats":{"ips":200.0}})"),
      // Other targets and unscored workloads stay out.
      entry("ort:gpu", "net_a", R"({"stats":{"ips":1000.0}})"),
      entry("ort:npu", "extra", R"({"stats":{"ips":1000.0}})"),
  });
  const std::optional<Json> score = targetScore(entries, suite, "ort:npu");
  ASSERT_TRUE(score);
  // The score is the geometric mean of the counted tops: the square root of 4 x 9 = 6. Entries are
  // ranked by ips, not tops, so a2 with its 5.0 tops doesn't displace a1 at the same ips.
  EXPECT_DOUBLE_EQ(score->at("tops").get<double>(), 6.0);
  EXPECT_EQ(score->at("complete"), true);
  EXPECT_EQ(score->at("verified"), false);  // net_b's gate was not evaluated
  // The repeat figures are the worst among the counted entries, here net_b's 0.07 and 0.1. In the
  // strict run below, net_a's 0.01 and 0.02 stand alone and the score is stable.
  EXPECT_EQ(score->at("stable"), false);
  EXPECT_EQ(score->at("max_repeat_cv"), 0.07);
  EXPECT_EQ(score->at("max_repeat_spread"), 0.1);
  // The mean over the two counted entries: (100 + 60) / 2.
  EXPECT_EQ(score->at("residency_pct"), 80.0);
  EXPECT_EQ(score->at("missing"), Json::array());
  // The screened_outlier mark appears on net_b because b3 reached 200 ips against the counted 80.
  // It is left out, not set to false, where it doesn't apply, as on net_a.
  EXPECT_EQ(score->at("workloads"), Json::parse(R"({
      "net_a":{"tops":4.0,"ips":100.0,"precision":"fp16","variant_id":"a1","gate_pass":true,
               "residency_pct":100.0,"repeat_spread":0.02,"repeat_cv":0.01},
      "net_b":{"tops":9.0,"ips":80.0,"precision":"int8","variant_id":"b1","gate_pass":null,
               "residency_pct":60.0,"repeat_spread":0.1,"repeat_cv":0.07,"screened_outlier":true}})"));
  EXPECT_EQ(keysOf(score->at("workloads").at("net_b")),
            (std::vector<std::string>{"tops", "ips", "precision", "variant_id", "gate_pass",
                                      "residency_pct", "repeat_spread", "repeat_cv",
                                      "screened_outlier"}));

  // Under the strict gate only entries with gate_pass_strict exactly true count; the single
  // attempt marks the counted entry only when it passes the same gate.
  Json strictEntries = entries;
  // Positions in the list above: 0 is a1 and 5 is the single attempt b3. Inserting an entry before
  // them would silently move the flags.
  strictEntries[0]["stats"]["gate_pass_strict"] = true;
  strictEntries[5]["stats"]["gate_pass_strict"] = true;
  const std::optional<Json> strict = targetScore(strictEntries, suite, "ort:npu", true);
  ASSERT_TRUE(strict);
  EXPECT_EQ(strict->at("complete"), false);
  // b3 passes the strict gate now, yet a single attempt still can't count, so net_b is missing and
  // the score rests on net_a alone.
  EXPECT_EQ(strict->at("missing"), Json::array({"net_b"}));
  EXPECT_EQ(strict->at("verified"), true);
  EXPECT_EQ(strict->at("stable"), true);
  EXPECT_DOUBLE_EQ(strict->at("tops").get<double>(), 4.0);
  // The find helper gives a null pointer for an absent key, which tells absence from a stored null
  // or false.
  EXPECT_EQ(find(strict->at("workloads").at("net_a"), "screened_outlier"), nullptr);
}

TEST(TargetPeak, BestEligibleConfigurationWithEveryMeasuredOneListed) {
  const Suite suite = testSuite();
  // Each entry stands for one way in or out: g8 is fastest but at 80 percent residency, gx has no
  // ips and so isn't measured, gl belongs to the large tier, and net_a with 500 tops isn't a peak
  // workload.
  const Json entries = Json::array({
      entry("ort:npu", "gemm", R"({"variant_id":"g16","stats":{"tops":40.0,"repeat_cv":0.01,
            "attempts":[{},{},{}]}})"),
      entry("ort:npu", "conv", R"({"variant_id":"c8","precision":"int8","act":"int8",
            "stats":{"tops":40.0}})"),
      entry("ort:npu", "gemm", R"({"variant_id":"g8","precision":"int8","stats":{"tops":90.0,
            "placement":{"accel_pct":80}}})"),
      entry("ort:npu", "gemm", R"({"variant_id":"gx","stats":{"ips":null}})"),
      entry("ort:npu", "gemm_large",
            R"({"variant_id":"gl","stats":{"tops":70.0,"repeat_cv":0.2}})"),
      entry("ort:npu", "net_a", R"({"stats":{"tops":500.0}})"),
  });
  const std::optional<Json> peak = targetPeak(entries, suite, "ort:npu");
  ASSERT_TRUE(peak);
  // Equal tops: the earlier candidate stays; the faster one is under the residency bar.
  EXPECT_EQ(*peak, Json::parse(R"({"tops":40.0,"precision":"fp16","act":"fp16","workload":"gemm",
      "variant_id":"g16","residency_pct":100.0,"repeat_cv":0.01,"attempts":3,"stable":true,
      "configs":{
        "g16":{"workload":"gemm","precision":"fp16","tops":40.0,"gate_pass":true,"residency_pct":100.0,"eligible":true,"attempts":3},
        "c8":{"workload":"conv","precision":"int8","tops":40.0,"gate_pass":true,"residency_pct":100.0,"eligible":true,"attempts":0},
        "g8":{"workload":"gemm","precision":"int8","tops":90.0,"gate_pass":true,"residency_pct":80.0,"eligible":false,"attempts":0}}})"));

  // The last argument swaps the tiers instead of adding one: just gl is considered and listed, and
  // gemm and conv drop out.
  const std::optional<Json> large = targetPeak(entries, suite, "ort:npu", true);
  ASSERT_TRUE(large);
  EXPECT_EQ(large->at("tops"), 70.0);
  EXPECT_EQ(large->at("stable"), false);
  EXPECT_EQ(large->at("configs").size(), 1u);

  EXPECT_EQ(targetPeak(entries, suite, "ort:gpu"), std::nullopt);

  // Measured but nothing eligible; a later entry of one variant replaces the earlier in place.
  const Json weak = Json::array({
      entry("ort:gpu", "gemm", R"({"variant_id":"v1","stats":{"gate_pass":null}})"),
      entry("ort:gpu", "conv", R"({"variant_id":"v2","stats":{"gate_pass":false}})"),
      entry("ort:gpu", "gemm", R"({"variant_id":"v1","stats":{"tops":3.0,"gate_pass":null}})"),
  });
  const std::optional<Json> none = targetPeak(weak, suite, "ort:gpu");
  ASSERT_TRUE(none);
  // Without a winner the record shrinks to tops, as null, and configs; callers can't rely on
  // precision or workload being there.
  EXPECT_EQ(keysOf(*none), (std::vector<std::string>{"tops", "configs"}));
  EXPECT_TRUE(none->at("tops").is_null());
  // v1 keeps its first position while its content comes from the later entry, hence the order v1,
  // v2 with tops 3.0 for v1.
  EXPECT_EQ(keysOf(none->at("configs")), (std::vector<std::string>{"v1", "v2"}));
  EXPECT_EQ(none->at("configs").at("v1").at("tops"), 3.0);
}

}  // namespace
}  // namespace zentrik
