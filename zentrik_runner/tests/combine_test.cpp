#include "combine.h"

#include <gtest/gtest.h>

#include "step_fixture.h"

namespace zentrik {
namespace {

using testing::makeStep;
using testing::peakStep;

// An attempt whose figures all tell which attempt it was.
Json attempt(double ips, int n) {
  return {{"ips", ips},          {"median_ms", 1000.0 / ips}, {"iterations", n},
          {"tops", ips / 10},    {"drift", 0.01 * n},         {"sustain_pct", 90 + n},
          {"gate_pass", n == 1}, {"load_s", 0.5 * n},         {"loop_s", 2.0},
          {"attempt_s", 3.0},    {"placement", {{"accel_pct", n}}}};
}

TEST(CombineAttempts, NoneForNoAttempts) {
  EXPECT_EQ(combineAttempts(Json::array(), std::nullopt), std::nullopt);
  EXPECT_EQ(combined(RunState(RunConfig{}, {makeStep({})}, 0), 0), std::nullopt);
}

TEST(CombineAttempts, SingleAttemptKeepsItsStatsWithoutTimings) {
  const Json stats = {{"ips", 12.5},      {"load_s", 0.7},     {"warmup_s", 0.1},  {"loop_s", 1.0},
                      {"check_s", 0.2},   {"eval_s", 0.3},     {"placement_s", 0}, {"probe_s", 0.4},
                      {"attempt_s", 2.0}, {"_raw_output", {}}, {"gate_pass", true}, {"drift", nullptr}};
  EXPECT_EQ(combineAttempts(Json::array({stats}), 1), Json::parse(R"({
    "ips": 12.5, "load_s": 0.7, "gate_pass": true, "drift": null,
    "attempts": [{"ips": 12.5, "median_ms": null, "drift": null, "sustain_pct": null}]})"));
}

TEST(CombineAttempts, PeakCountsTheFastestHalf) {
  RunState state(RunConfig{}, {peakStep()}, 0);
  Json attempts = Json::array();
  for (int n : {2, 4, 1, 5, 3}) attempts.push_back(attempt(10.0 * n, n));  // ips 20 40 10 50 30
  state.journal.attempts[0] = attempts;
  const Json out = *combined(state, 0);
  // Count 3: the fastest 30, 40, 50; the median attempt is the one of ips 40.
  EXPECT_EQ(out.at("ips"), 40.0);
  EXPECT_EQ(out.at("iterations"), 4);
  EXPECT_EQ(out.at("median_ms"), 25.0);
  EXPECT_EQ(out.at("tops"), 4.0);
  EXPECT_EQ(out.at("sustain_pct"), 94);
  EXPECT_EQ(out.at("counted"), 3);
  EXPECT_EQ(out.at("repeat_spread"), 4.0);
  // MAD over all five: median 30, deviations 10 10 20 20 0.
  EXPECT_DOUBLE_EQ(out.at("repeat_cv").get<double>(), 10 * 1.4826 / 30);
  // The other keys are the first attempt's; timings are gone.
  EXPECT_EQ(out.at("gate_pass"), false);
  EXPECT_EQ(out.at("load_s"), 1.0);
  EXPECT_EQ(out.at("placement"), Json({{"accel_pct", 2}}));
  EXPECT_FALSE(out.contains("loop_s"));
  EXPECT_FALSE(out.contains("attempt_s"));
  ASSERT_EQ(out.at("attempts").size(), 5u);
  EXPECT_EQ(out.at("attempts")[0], Json::parse(R"({"ips": 20.0, "median_ms": 50.0, "drift": 0.02,
                                                   "sustain_pct": 92})"));
  // Key order: the first attempt's keys, then the added ones.
  std::vector<std::string> keys;
  for (auto it = out.begin(); it != out.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"ips", "median_ms", "iterations", "tops", "drift",
                                            "sustain_pct", "gate_pass", "load_s", "placement",
                                            "counted", "repeat_spread", "repeat_cv", "attempts"}));
}

TEST(CombineAttempts, CountsAndMedians) {
  struct Case {
    Step step;
    std::vector<double> ips;
    int64_t crashed;
    int medianAttempt;  // 1-based attempt whose figures the result carries
    std::optional<int64_t> counted;
  } cases[] = {
      // Peak, 3 attempts and 2 crashed: count 3, all kept.
      {peakStep(), {30, 10, 20}, 2, 3, 3},
      // Peak, 4 attempts: count 2 of 10 20 30 40, the slower of the two is 30.
      {peakStep(), {40, 10, 30, 20}, 0, 3, 2},
      // Network, an even count: the slower middle attempt.
      {makeStep({}), {40, 10, 30, 20}, 0, 4, std::nullopt},
      // Equal ips keep their order.
      {makeStep({}), {5, 5, 5}, 0, 2, std::nullopt},
      {makeStep({}), {7, 5, 5, 5}, 0, 3, std::nullopt},
  };
  for (const Case& c : cases) {
    Json attempts = Json::array();
    int n = 0;
    for (double v : c.ips) attempts.push_back(attempt(v, ++n));
    const Json out = *combine(c.step, attempts, c.crashed);
    EXPECT_EQ(out.at("iterations"), c.medianAttempt) << Json(c.ips).dump();
    if (c.counted)
      EXPECT_EQ(out.at("counted"), *c.counted) << Json(c.ips).dump();
    else
      EXPECT_FALSE(out.contains("counted")) << Json(c.ips).dump();
  }
}

TEST(CombineAttempts, TimedCheckOfAnyAttemptFailsTheGates) {
  auto withCheck = [](double ips, Json check) {
    return Json{{"ips", ips}, {"gate_pass", true}, {"gate_pass_strict", true}, {"timed_check", check}};
  };
  struct Case {
    Json first;
    Json second;
    Json gates;  // [timed_check, gate_pass, gate_pass_strict]
  } cases[] = {
      {true, nullptr, {true, true, true}},
      {true, true, {true, true, true}},
      {true, false, {false, false, false}},
      {nullptr, false, {false, false, false}},
      {nullptr, nullptr, {nullptr, true, true}},
      // Only the boolean true passes: values that are merely truthy fail the gates.
      {true, 1, {false, false, false}},
      {"true", nullptr, {false, false, false}},
      {Json::array({true}), true, {false, false, false}},
      {1.0, true, {false, false, false}},
  };
  for (const Case& c : cases) {
    const Json out = *combineAttempts(Json::array({withCheck(10, c.first), withCheck(20, c.second)}), std::nullopt);
    EXPECT_EQ(Json::array({out.at("timed_check"), out.at("gate_pass"), out.at("gate_pass_strict")}), c.gates)
        << c.first << " " << c.second;
  }
  // An attempt without the key counts as null.
  const Json out = *combineAttempts(Json::array({Json{{"ips", 1.0}}, withCheck(2, false)}), std::nullopt);
  EXPECT_EQ(out.at("timed_check"), false);
  EXPECT_EQ(out.at("gate_pass"), false);
}

TEST(CombineAttempts, SpreadAndVariationWithoutPositiveFigures) {
  struct Case {
    Json attempts;
    Json spread;
    Json cv;
  } cases[] = {
      {Json::parse(R"([{"ips": 10.0}, {"ips": 20.0}])"), 1.0, 5 * 1.4826 / 15},
      {Json::parse(R"([{"ips": 10.0}, {"ips": 10.0}])"), 0.0, 0.0},
      // No ips, or one of 0: no spread can be told (max / min would divide by zero).
      {Json::parse(R"([{"ips": 0.0}, {"ips": 20.0}, {"ips": 30.0}])"), nullptr, 10 * 1.4826 / 20},
      {Json::parse(R"([{"error": "x"}, {"ips": 20.0}])"), nullptr, 10 * 1.4826 / 10},
      {Json::parse(R"([{"ips": 0}, {"ips": 0}])"), nullptr, nullptr},
  };
  for (const Case& c : cases) {
    const Json out = *combineAttempts(c.attempts, std::nullopt);
    EXPECT_EQ(out.at("repeat_spread"), c.spread) << c.attempts;
    if (c.cv.is_null())
      EXPECT_TRUE(out.at("repeat_cv").is_null()) << c.attempts;
    else
      EXPECT_DOUBLE_EQ(out.at("repeat_cv").get<double>(), c.cv.get<double>()) << c.attempts;
  }
}

}  // namespace
}  // namespace zentrik
