/*
 * Checks the attempt rules mostly through tables of cases: the settings of one attempt, the wait
 * between attempts, the screening after first attempts, early settling, and entries that count
 * toward no score. The tests build steps with makeStep and peakStep, and where a rule reads run
 * state, stateOf wraps the steps and the test fills the journal or the start times by hand. The
 * Spaced tests run on the real clock, so they check bounds rather than exact times.
 */
#include "attempt_rules.h"

#include <gtest/gtest.h>

#include <atomic>

#include "base/clock.h"
#include "entries.h"
#include "step_fixture.h"

namespace zentrik {
namespace {

using testing::makeStep;
using testing::peakStep;

// The repeat settings differ from each other and from the 0.5 s used below, so an expected value
// of 1.0 or 2.0 shows which setting the rule took.
RunConfig configWith(const MeasureConfig& measure) {
  RunConfig config;
  config.roles = {"cpu"};
  config.measure = measure;
  config.repeats = 5;
  config.repeatSeconds = 2.0;
  config.networkSeconds = 1.0;
  return config;
}

TEST(AttemptConfig, PeakNetworkRepeatsAndPasses) {
  MeasureConfig measure;
  measure.minSeconds = 0.5;
  measure.minIters = 50;
  measure.maxIters = 900;
  measure.warmupIters = 8;
  measure.probes = "deep";
  measure.eval = true;
  measure.rotateK = 4;
  const RunConfig config = configWith(measure);
  // A step with one repeat keeps the configured 0.5 s; a repeated network gets 1.0 and a repeated
  // peak 2.0. Peaks are cut to 10 iterations and 3 warm-ups and run no probes even in pass 0. From
  // pass 1 on, probes and evaluation are off for both kinds.
  struct Case {
    bool peak;
    int64_t repeats;
    int64_t pass;
    double minSeconds;
    int64_t minIters;
    int64_t warmup;
    const char* probes;
    bool eval;
  } cases[] = {
      {false, 1, 0, 0.5, 50, 8, "deep", true},  {false, 5, 0, 1.0, 50, 8, "deep", true},
      {false, 5, 1, 1.0, 50, 8, "none", false}, {false, 5, 4, 1.0, 50, 8, "none", false},
      {true, 1, 0, 0.5, 10, 3, "none", true},   {true, 9, 0, 2.0, 10, 3, "none", true},
      {true, 9, 3, 2.0, 10, 3, "none", false},
  };
  for (const Case& c : cases) {
    const Step step = c.peak ? peakStep(c.repeats, 1) : makeStep({.repeats = c.repeats, .minRepeats = 1});
    // Starting from a copy means that every setting not overwritten below, such as the 900 maximum
    // iterations and the rotation of 4, must come through unchanged.
    MeasureConfig expected = measure;
    expected.minSeconds = c.minSeconds;
    expected.minIters = c.minIters;
    expected.warmupIters = c.warmup;
    expected.probes = c.probes;
    expected.eval = c.eval;
    EXPECT_EQ(attemptConfig(config, step, c.pass), expected)
        << (c.peak ? "peak" : "network") << " repeats " << c.repeats << " pass " << c.pass;
  }
  // Settings already below the peak caps stay.
  measure.minIters = 4;
  measure.warmupIters = 1;
  const MeasureConfig small = attemptConfig(configWith(measure), peakStep(), 0);
  EXPECT_EQ(small.minIters, 4);
  EXPECT_EQ(small.warmupIters, 1);
}

RunState stateOf(std::vector<Step> steps) {
  return RunState(configWith(MeasureConfig{}), std::move(steps), 1.0e9);
}

// The origin is fixed on the first call, so all start times in these tests share one scale that
// begins near zero.
double stopwatch() {
  static const double origin = steadySeconds();
  return steadySeconds() - origin;
}

TEST(Spaced, WaitsForTheSpacingAndBooksTheIdleTime) {
  RunState state = stateOf({makeStep({})});
  EXPECT_TRUE(spaced(state, 0, 0.5, stopwatch, [] { return false; }));
  EXPECT_EQ(state.idleSeconds, 0.0);  // no attempt started yet

  state.starts[0] = stopwatch();
  EXPECT_TRUE(spaced(state, 0, 0.6, stopwatch, [] { return false; }));
  // The spacing counts from the start of the previous attempt, not from the call, so 0.6 s must
  // have passed since the stored start.
  EXPECT_GE(stopwatch() - state.starts[0], 0.6);
  EXPECT_GT(state.idleSeconds, 0.0);
  // The start was stored before the wait began, so the time booked as idle cannot exceed the time
  // since then.
  EXPECT_LE(state.idleSeconds, stopwatch() - state.starts[0]);

  // A start long enough ago: no wait.
  state.idleSeconds = 0;
  state.starts[0] = stopwatch() - 5;
  // The query asks for a stop, yet the result is true: when no wait is due, a stop does not turn
  // the call into a failure.
  EXPECT_TRUE(spaced(state, 0, 0.6, stopwatch, [] { return true; }));
  EXPECT_EQ(state.idleSeconds, 0.0);
}

TEST(Spaced, AStopEndsTheWait) {
  // Long beside the two slices a stop takes, short enough that a wait that missed the stop ends
  // on its own within seconds and fails here (true) instead of holding the test.
  constexpr double kSpacing = 5.0;
  RunState state = stateOf({makeStep({})});
  state.starts[0] = stopwatch();
  // The stop is already set at the first question, which comes before any sleep, so no idle time
  // may be booked.
  EXPECT_FALSE(spaced(state, 0, kSpacing, stopwatch, [] { return true; }));
  EXPECT_EQ(state.idleSeconds, 0.0);
  // A stop after two slices: asked between slices of at most 0.25 s.
  std::atomic<int> asked = 0;
  // The query answers false twice and true on the third call, so two slices are slept. Those
  // slices must still be booked as idle time although the wait was cut short.
  EXPECT_FALSE(spaced(state, 0, kSpacing, stopwatch, [&] { return ++asked > 2; }));
  EXPECT_EQ(asked, 3);
  EXPECT_GT(state.idleSeconds, 0.0);
  EXPECT_LT(state.idleSeconds, kSpacing);
}

// The position in the list becomes the step index. An empty optional leaves the step out as not
// measured, which differs from an empty map, a measured step without a figure.
std::map<int64_t, Json> firstAttempts(const std::vector<std::optional<Json>>& stats) {
  std::map<int64_t, Json> out;
  for (size_t j = 0; j < stats.size(); ++j)
    if (stats[j]) out[static_cast<int64_t>(j)] = Json::array({*stats[j]});
  return out;
}

// Steps a, b, c and f share a workload and a target and so compete; d and e are alone in their
// groups and stay, however slow they are.
TEST(Settles, NetworksPerWorkloadAndTarget) {
  const std::vector<Step> steps = {
      makeStep({.variantId = "a"}), makeStep({.variantId = "b"}), makeStep({.variantId = "c"}),
      // Another target and another workload are groups of their own.
      makeStep({.targetKey = "gpu", .role = "gpu", .variantId = "d"}),
      makeStep({.workload = "other", .variantId = "e"}),
      // Not repeated: counts for the best, never screened.
      makeStep({.variantId = "f", .repeats = 1, .minRepeats = 1}),
  };
  // The line lies at 85 % of the group's best: against 100, a step at 85 stays while 84.99 and 84
  // settle. The expected map holds only newly settled steps, so the one passed in as "x" does not
  // come back. When the best figure is 0, nothing settles.
  struct Case {
    std::vector<std::optional<Json>> stats;
    std::map<int64_t, std::string> settled;
    std::map<int64_t, std::string> expected;
  } cases[] = {
      {{Json{{"ips", 100}}, Json{{"ips", 84}}, std::nullopt, Json{{"ips", 10}}, Json{{"ips", 1}}},
       {},
       {{1, kNetworkSettledWhy}}},
      {{Json{{"ips", 100}}, Json{{"ips", 85}}, Json{{"ips", 84.99}}}, {}, {{2, kNetworkSettledWhy}}},
      // An already settled step is neither the best nor screened again.
      {{Json{{"ips", 100}}, Json{{"ips", 84}}}, {{0, "x"}}, {}},
      {{Json{{"ips", 10}}, Json{{"ips", 20}}, Json{{"ips", 30}}, std::nullopt, std::nullopt, Json{{"ips", 100}}},
       {},
       {{0, kNetworkSettledWhy}, {1, kNetworkSettledWhy}, {2, kNetworkSettledWhy}}},
      // A missing figure is 0.
      {{Json::object(), Json{{"ips", 1}}}, {}, {{0, kNetworkSettledWhy}}},
      {{Json::object(), Json::object()}, {}, {}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(settles(steps, firstAttempts(c.stats), c.settled), c.expected) << Json(c.expected).dump();
}

TEST(Settles, PeaksPerTargetLargeTierApart) {
  // The best ordinary peak is 10, which puts the line at 9: 8.99 settles and exactly 9.0 stays.
  // The large step at 1.0 would be far below it, and stays because its tier is judged apart.
  std::vector<Step> steps = {
      peakStep(), peakStep(),
      makeStep({.workload = "peak_b", .kind = "peak", .variantId = "b.fp16", .repeats = 9, .minRepeats = 5}),
      makeStep({.workload = "peak_big", .kind = "peak", .tier = "large", .variantId = "big", .repeats = 9,
                .minRepeats = 5}),
  };
  // The figure is "tops"; ips does not count.
  const std::map<int64_t, Json> attempts = firstAttempts({
      Json{{"tops", 10.0}, {"ips", 1}},
      Json{{"tops", 8.99}, {"ips", 1000}},
      Json{{"tops", 9.0}},
      Json{{"tops", 1.0}},
  });
  EXPECT_EQ(settles(steps, attempts, {}), (std::map<int64_t, std::string>{{1, kPeakSettledWhy}}));
}

TEST(EarlySettling, FastestAndAgrees) {
  // The chosen values come back in ascending order whatever their input order, and asking for more
  // than there are gives all of them.
  EXPECT_EQ(fastest({3, 1, 2, 5}, 2), (std::vector<double>{3, 5}));
  EXPECT_EQ(fastest({3, 1}, 5), (std::vector<double>{1, 3}));
  EXPECT_EQ(fastest({}, 2), std::vector<double>{});
  // Around 100, a spread of 2 still agrees and 2.1 does not. One value agrees with itself, while
  // an empty list and values of zero or below never agree, even when they are equal.
  struct Case {
    std::vector<double> values;
    bool agree;
  } cases[] = {{{}, false},           {{100, 101, 102}, true}, {{100, 101, 103}, false},
               {{0, 0}, false},       {{-1, -1}, false},       {{5}, true},
               {{99, 101}, true},     {{98.9, 101}, false}};
  for (const Case& c : cases) EXPECT_EQ(agrees(c.values), c.agree) << Json(c.values).dump();
}

TEST(EarlySettling, SettlesEarlyTable) {
  // Here `m` is the least number of attempts. Networks need all values to agree, peaks only the
  // fastest (m + 1) / 2 in integer division: 3 for m = 5, 2 for m = 4, 3 for m = 6. Four equal
  // peaks with m = 5 still fail, because the minimum count is not reached.
  struct Case {
    const char* kind;
    std::vector<double> values;
    bool crashedEarly;
    int64_t m;
    bool settles;
  } cases[] = {
      {"network", {100, 101, 102}, false, 3, true},
      {"network", {100, 101, 103}, false, 3, false},
      {"network", {100, 101, 102}, true, 3, false},
      {"network", {100, 101}, false, 3, false},
      {"peak", {50, 99, 100, 100, 101}, false, 5, true},
      {"peak", {50, 99, 100, 100, 103}, false, 5, false},
      {"peak", {100, 100, 100, 100}, false, 5, false},
      // Exactly the fastest (m + 1) / 2 values must agree, no fewer and no more. With an odd
      // minimum that is 3 of 5 (2 of 3): the third fastest 3 % low keeps the step going, the
      // fourth fastest 10 % low does not. The fastest, not the latest, attempts count.
      {"peak", {50, 60, 97, 100, 100}, false, 5, false},
      {"peak", {50, 90, 100, 100, 101}, false, 5, true},
      {"peak", {100, 100, 101, 50, 60}, false, 5, true},
      {"peak", {50, 97, 100}, false, 3, false},
      {"peak", {50, 100, 100}, false, 3, true},
      // With an even minimum half of them count: the fastest 2 of 4, and 3 of 6.
      {"peak", {50, 60, 97, 100}, false, 4, false},
      {"peak", {50, 90, 101, 100}, false, 4, true},
      {"peak", {10, 20, 30, 97, 100, 100}, false, 6, false},
      {"peak", {10, 20, 90, 100, 100, 101}, false, 6, true},
  };
  for (const Case& c : cases)
    EXPECT_EQ(settlesEarly(c.kind, c.values, c.crashedEarly, c.m), c.settles)
        << c.kind << " " << Json(c.values).dump();
}

TEST(EarlySettling, EarlyReadsTheRunState) {
  // Early settling is judged only when the attempts tried equal the step's minimum. A crash within
  // that minimum blocks it, while one at attempt 4 of a minimum of 3, or one without a number,
  // does not. A step whose minimum equals its repeats has nothing left to save and never settles
  // early.
  struct Case {
    Step step;
    std::vector<double> ips;
    int64_t tried;
    Json crashed;
    bool early;
  } cases[] = {
      {makeStep({}), {100, 101, 102}, 3, Json::array(), true},
      {makeStep({}), {100, 101, 102}, 4, Json::array(), false},  // only right after attempt m
      {makeStep({}), {100, 101}, 2, Json::array(), false},
      // Attempt 2 crashed: the three values are of attempts 1, 3 and 4.
      {makeStep({}), {100, 101, 102}, 3, Json::parse(R"([{"attempt": 2, "why": "x"}])"), false},
      {makeStep({}), {100, 101, 102}, 3, Json::parse(R"([{"attempt": 4, "why": "x"}, {"why": "y"}])"), true},
      {makeStep({.repeats = 3, .minRepeats = 3}), {100, 100, 100}, 3, Json::array(), false},
      {peakStep(9, 5), {50, 99, 100, 100, 101}, 5, Json::array(), true},
      {peakStep(5, 5), {100, 100, 100, 100, 100}, 5, Json::array(), false},
  };
  for (Case& c : cases) {
    RunState state = stateOf({c.step});
    Json attempts = Json::array();
    // The peak rows carry only "ips" as well, so this rule judges speed by "ips" for both kinds,
    // whereas the screening of peaks above reads "tops".
    for (double v : c.ips) attempts.push_back({{"ips", v}});
    state.journal.attempts[0] = attempts;
    state.journal.tried[0] = c.tried;
    // The key is set only for a nonempty list, so the other rows also cover a step that has no
    // crash record in the journal.
    if (!c.crashed.empty()) state.journal.crashed[0] = c.crashed;
    EXPECT_EQ(early(state, 0), c.early) << Json(c.ips).dump() << " tried " << c.tried << " " << c.crashed.dump();
  }
}

// An entry must fail both the normal and the strict sense: a failed gate with a passed strict gate
// still counts. The GPU and NPU rows need a known placement of at least 50 %, so 49.9 or no
// placement counts nowhere, while the CPU needs none.
TEST(CannotCount, EligibleInNeitherSense) {
  struct Case {
    const char* role;
    Json stats;
    bool countsNowhere;
  } cases[] = {
      {"cpu", {{"ips", 10.0}}, false},
      {"cpu", {{"ips", 0.0}}, true},
      {"cpu", {{"ips", 10.0}, {"gate_pass", false}}, true},
      {"cpu", {{"ips", 10.0}, {"gate_pass", false}, {"gate_pass_strict", true}}, false},
      {"gpu", {{"ips", 10.0}}, true},
      {"gpu", {{"ips", 10.0}, {"placement", {{"accel_pct", 49.9}}}}, true},
      {"npu", {{"ips", 10.0}, {"placement", {{"accel_pct", 50}}}}, false},
  };
  for (const Case& c : cases) {
    Step step = makeStep({.role = c.role});
    step.variant.division = "optimized";  // any division may count
    EXPECT_EQ(countsTowardNoScore(buildEntry(step, c.stats)), c.countsNowhere) << c.role << " " << c.stats.dump();
  }
  // A step that was never measured has an entry without stats, and that counts toward no score
  // either.
  EXPECT_TRUE(countsTowardNoScore(buildEntry(makeStep({}), std::nullopt)));
}

}  // namespace
}  // namespace zentrik
