/*
 * Drives the measurement probes over a scripted backend whose rates, sleeps and support flags are
 * set per test. A test fills a Script, builds a ScriptedSession on it, runs one probe, then checks
 * both the returned numbers and the calls the script recorded. The session keeps looking at the
 * same Script, so a hook replaced between two calls takes effect in the next one. Two rules recur:
 * a backend error turns a probe's results into nulls, except in probeRate, while a raised stop
 * leaves as Stopped. Timing checks use sleeps as lower bounds, because a sleep can overrun.
 */
#include "measure/probes.h"

#include <chrono>
#include <cmath>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "statistics_keys.h"

#include "base/errors.h"
#include "measure/harness.h"
#include "measure_fixture.h"
#include "scripted_backend.h"

namespace zentrik {
namespace {

using testing::keysOf;

using testing::makeVariant;
using testing::Script;
using testing::ScriptedBackend;
using testing::ScriptedSession;
using testing::StopSwitch;
using testing::targetOf;

// Used as a base rate from which no iteration count can be formed; the probes must answer with
// nulls instead of converting infinity to an integer.
constexpr double kInf = std::numeric_limits<double>::infinity();

// The first element tags the input set and the second is fixed at 1. Small whole tags are exact in
// float32, so a test can recover them from the output with plain equality.
ArrayMap inputsOf(double value) {
  ArrayMap m;
  m.set("x", NDArray::fromVector<float>(DType::float32, {1, 2}, {float(value), 1.0f}));
  return m;
}

// Lets an absent value and a number go through one EXPECT_EQ, with no dereference of an empty
// optional.
Json orNull(const std::optional<double>& v) {
  return v ? Json(*v) : Json(nullptr);
}

// The budgets checked lie on both sides of a step: 1.2 still gives 0.25 and 3 gives 0.5. Where
// between them the step falls is not pinned here.
TEST(ProbeKeys, BudgetAndNullKeys) {
  EXPECT_EQ(probeBudget(0), 0.25);
  EXPECT_EQ(probeBudget(1.2), 0.25);
  EXPECT_EQ(probeBudget(3), 0.5);
  // The order is part of the check and is not alphabetical, so the null record has to keep
  // insertion order. A key added to nullProbeKeys() must be added here at the same position.
  const std::vector<std::string> order = {
      "parallel_x",  "par_ips",      "parallel4_x",   "batch_x",   "batch_ips",
      "dispatch_ms", "wake_ms",      "wake_x",        "wake2_x",   "wake_curve",
      "gate_s",      "contention_x", "contended_ips", "rival_ips", "hetero_x",
      "auto_x",      "auto_ips",     "reload_s",      "cache_x"};
  const Json keys = nullProbeKeys();
  std::vector<std::string> got;
  for (const auto& [key, value] : keys.items()) {
    got.push_back(key);
    EXPECT_TRUE(value.is_null()) << key;
  }
  EXPECT_EQ(got, order);
}

// A zero budget isolates the floor of ten inferences; a positive one then shows that the probe
// goes on until the time is used up.
TEST(ProbeRate, RunsAtLeastTenInferencesAndTheBudgetOverTheSets) {
  Script script;
  ScriptedSession session(script);
  std::vector<double> used;  // y = 2·x identifies the set each inference ran
  // Runs on the outputs of each inference and appends the tag of the set it used, so the vector
  // holds both the count and the order of the runs.
  script.tamper = [&](const std::string&, ArrayMap& out) {
    used.push_back(out.at("y").getDouble(0) / 2);
  };
  const std::vector<ArrayMap> sets = {inputsOf(0), inputsOf(1), inputsOf(2)};

  const ProbeRate quick = probeRate(session, sets, nullptr, 0);
  ASSERT_EQ(used.size(), 10u);
  // Ten runs over three sets give 0,1,2,0,1,2,0,1,2,0: rotation starts at the first set and wraps
  // around.
  for (size_t i = 0; i < used.size(); ++i) EXPECT_EQ(used[i], double(i % 3)) << i;
  EXPECT_GT(quick.rate, 0);

  // The tamper function still appends to this vector, so it is emptied to count the second run
  // alone.
  used.clear();
  script.predictSleep = 0.001;
  const double t0 = harnessNow();
  const ProbeRate timed = probeRate(session, sets, nullptr, 0.05);
  // The budget is a minimum and not a cap: the clock is read around the whole call, which must
  // last at least 0.05 s.
  EXPECT_GE(harnessNow() - t0, 0.05);
  EXPECT_GE(used.size(), 10u);
  // Each inference sleeps at least 1 ms, which bounds the rate and the median.
  EXPECT_LE(timed.rate, 1000.0);
  EXPECT_GE(timed.medianMs, 1.0);

  // Its failures are the attempt's: nothing turns them into nulls.
  script.hook = [](const std::string&) { throw NativeBackendError("predict failed (1)"); };
  // Unlike the probes below, probeRate lets the backend error out, so a caller that wants nulls
  // has to catch it.
  EXPECT_THROW(probeRate(session, sets, nullptr, 0), NativeBackendError);
  StopSwitch stop;
  stop.raise();
  // The throwing hook is removed first, otherwise the backend error could hide the Stopped
  // expected here.
  script.hook = nullptr;
  EXPECT_THROW(probeRate(session, sets, stop.query(), 0), Stopped);
}

TEST(ConcurrencyProbe, CountsFollowTheBaseAndBudget) {
  const std::optional<double> none;
  const struct {
    const char* what;
    std::optional<double> base;
    double budget;
    // Scripted rates for two and four streams; an empty one makes the session report that count as
    // unsupported.
    std::optional<double> two, four;
    bool supported;
    // An empty list means the session must not be asked to run streams at all, which holds for an
    // unusable base as well as for missing support.
    std::vector<std::pair<int64_t, int64_t>> calls;  // (streams, iterations)
    std::optional<double> x, ips, x4;
  } cases[] = {
      {"base 100, budget 0.5", 100, 0.5, 150, 250, true, {{2, 25}, {4, 12}}, 1.5, 150, 2.5},
      {"a slow model keeps the floors", 1, 0.25, 1.05, 3, true, {{2, 8}, {4, 6}}, 1.05, 1.05, 3},
      {"1.04 tries no 4 streams", 100, 0.5, 104, 250, true, {{2, 25}}, 1.04, 104, none},
      {"1.05 tries 4 streams", 100, 0.5, 105, 250, true, {{2, 25}, {4, 12}}, 1.05, 105, 2.5},
      {"4 streams unsupported", 100, 0.5, 150, none, true, {{2, 25}, {4, 12}}, 1.5, 150, none},
      {"2 streams unsupported", 100, 0.5, none, 250, true, {{2, 25}}, none, none, none},
      {"the session cannot run streams", 100, 0.5, 150, 250, false, {}, none, none, none},
      {"no base", none, 0.5, 150, 250, true, {}, none, none, none},
      {"a base of 0", 0.0, 0.5, 150, 250, true, {}, none, none, none},
      {"a count that cannot be formed", kInf, 0.5, 150, 250, true, {}, none, none, none},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A new Script per row starts with an empty call log, so the calls compared below belong to
    // this row only.
    Script script;
    script.streamIps = {{2, c.two}, {4, c.four}};
    script.supportsConcurrency = c.supported;
    ScriptedSession session(script);
    const auto r = concurrencyProbe(session, inputsOf(1), c.base, nullptr, c.budget);
    std::vector<std::pair<int64_t, int64_t>> calls;
    for (const auto& call : script.concurrencyCalls) calls.emplace_back(call.streams, call.iters);
    EXPECT_EQ(calls, c.calls);
    // Exact equality works because the ratio is a single division: 105 / 100 rounds to the same
    // double as the literal 1.05.
    EXPECT_EQ(orNull(r.parallelX), orNull(c.x));
    EXPECT_EQ(orNull(r.parIps), orNull(c.ips));
    EXPECT_EQ(orNull(r.parallel4X), orNull(c.x4));
  }
}

// Both halves use a base that would normally run, so the outcome depends only on what the hook
// does.
TEST(ConcurrencyProbe, FailuresGiveNullsButAStopPassesThrough) {
  Script script;
  ScriptedSession session(script);
  script.hook = [](const std::string&) { throw NativeBackendError("concurrency probe failed"); };
  const auto r = concurrencyProbe(session, inputsOf(1), 100.0, nullptr, 0.5);
  // The expression is true as soon as one field is set, so this one check covers the three of
  // them.
  EXPECT_FALSE(r.parallelX || r.parIps || r.parallel4X);

  StopSwitch stop;
  // The hook raises the stop and returns normally. The probe gets no error from the backend and
  // has to ask the stop query itself to notice.
  script.hook = [&](const std::string&) { stop.raise(); };
  EXPECT_THROW(concurrencyProbe(session, inputsOf(1), 100.0, stop.query(), 0.5), Stopped);
}

// The timed count fits max(floor(base × budget / 16), 2): 100 × 0.5 / 16 = 3.125 gives 3, and base
// 1 falls back to 2. One untimed batch comes before them, hence 4 and 3 calls.
TEST(BatchProbe, BatchesOfSixteenAgainstTheBase) {
  const std::optional<double> none;
  const struct {
    const char* what;
    std::optional<double> base;
    double budget;
    bool supported;
    size_t calls;  // the untimed batch and the timed ones
  } cases[] = {
      {"base 100, budget 0.5: 3 timed batches", 100, 0.5, true, 4},
      {"a slow model still times 2", 1, 0.25, true, 3},
      {"no batches", 100, 0.5, false, 0},
      {"no base", none, 0.5, true, 0},
      {"a base of 0", 0.0, 0.5, true, 0},
      {"a count that cannot be formed", kInf, 0.5, true, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Script script;
    script.supportsBatch = c.supported;
    // Gives every batch a measurable duration, which keeps the rate finite and caps it at 16 items
    // per millisecond.
    script.batchSleep = 0.001;
    ScriptedSession session(script);
    const auto r = batchProbe(session, inputsOf(1), c.base, nullptr, c.budget);
    // Compares number and size of the batches at once; for zero calls the expected vector is
    // empty.
    EXPECT_EQ(script.batchSizes, std::vector<size_t>(c.calls, 16));
    if (c.calls == 0) {
      EXPECT_FALSE(r.batchX || r.batchIps || r.dispatchMs);
      // The value checks below dereference the optionals, so rows without results must leave here.
      continue;
    }
    ASSERT_TRUE(r.batchIps && r.batchX && r.dispatchMs);
    // Each timed batch sleeps at least 1 ms.
    EXPECT_LE(*r.batchIps, 16 * 1000.0);
    EXPECT_GT(*r.batchIps, 0);
    EXPECT_DOUBLE_EQ(*r.batchX, *r.batchIps / *c.base);
    // Dispatch time is the time of a single inference minus the time per item inside a batch. With
    // base 100 and 16000 items per second that is 10 − 0.0625 = 9.9375 ms; the max keeps a slow
    // batch from giving a negative time.
    EXPECT_DOUBLE_EQ(*r.dispatchMs, std::max(1000 / *c.base - 1000 / *r.batchIps, 0.0));
  }
}

// Covers both ends of the clamp on dispatchMs, then the failure and stop rules, on one script
// whose batch log adds up across the four runs.
TEST(BatchProbe, DispatchIsNeverNegative) {
  Script script;
  // A batch of 16 takes at least 2 ms, so an item costs at least 0.125 ms, against 0.0001 ms for a
  // single inference at the base used next.
  script.batchSleep = 0.002;
  ScriptedSession session(script);
  // Batches far slower than a base of 10 million per second: no overhead to remove.
  const auto slower = batchProbe(session, inputsOf(1), 1e7, nullptr, 1e-5);
  ASSERT_TRUE(slower.dispatchMs);
  EXPECT_EQ(*slower.dispatchMs, 0.0);
  EXPECT_EQ(script.batchSizes.size(), 1u + 6u);  // floor(1e-5 × 1e7 / 16) = 6
  // Batches far faster than a base of 1 per second: almost the whole second is overhead.
  const auto faster = batchProbe(session, inputsOf(1), 1.0, nullptr, 0.25);
  ASSERT_TRUE(faster.dispatchMs);
  // The single inference takes 1000 ms and a batched item about 0.125 ms, so about 999.9 ms is
  // expected; 900 leaves room for a loaded machine.
  EXPECT_GT(*faster.dispatchMs, 900.0);

  script.hook = [](const std::string&) { throw NativeBackendError("predict_batch failed (1)"); };
  const auto failed = batchProbe(session, inputsOf(1), 100.0, nullptr, 0.5);
  EXPECT_FALSE(failed.batchX || failed.batchIps || failed.dispatchMs);

  StopSwitch stop;
  // The first call into the session, the untimed batch, raises the stop; the probe must ask before
  // it starts a timed one.
  script.hook = [&](const std::string&) { stop.raise(); };
  EXPECT_THROW(batchProbe(session, inputsOf(1), 100.0, stop.query(), 0.5), Stopped);
  // 7 and 3 batches of the two runs above, none of the failing one, and only the untimed batch
  // of the stopped one.
  EXPECT_EQ(script.batchSizes.size(), 7u + 3u + 1u);
}

// The last slice may be shorter: 0.12 s is slept as 0.05 + 0.05 + 0.02, three slices with three
// questions. A gap of 0 neither sleeps nor asks, and 0.25 must not gain a sixth slice from
// rounding.
TEST(IdleGap, SleepsInFiftyMillisecondSlicesAskingTheStopBeforeEach) {
  const struct {
    double gap;
    int slices;
  } cases[] = {{0, 0}, {0.05, 1}, {0.12, 3}, {0.25, 5}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.gap);
    StopSwitch stop;
    const double t0 = harnessNow();
    idleGap(c.gap, stop.query());
    // The millisecond of tolerance absorbs clock and rounding differences.
    EXPECT_GE(harnessNow() - t0, c.gap - 0.001);
    EXPECT_EQ(stop.asked(), c.slices);
  }
}

TEST(IdleGap, AStopEndsTheLongestGapWithinOneSlice) {
  StopSwitch stop;
  // Declared after the switch it refers to, so it is destroyed, and thereby joined, before the
  // switch goes away.
  std::jthread raiser([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(120));
    stop.raise();
  });
  const double t0 = harnessNow();
  EXPECT_THROW(idleGap(0.75, stop.query()), Stopped);
  // The stop arrives near 120 ms, inside the third slice, and should be seen near 150 ms. Both
  // limits are generous for slow schedulers but still below the 0.75 s of a full gap.
  EXPECT_LT(stop.sinceRaise(), 0.25);
  EXPECT_LT(harnessNow() - t0, 0.6);
}

// The wake probe over a session whose inference right after an idle gap takes a chosen time
// and every other inference about 1 ms.
struct WakeBench {
  // Must stay ahead of the session, which is constructed from it.
  Script script;
  ScriptedSession session{script};
  std::vector<double> gaps;
  // Looked up by exact double, so the keys must be the very gaps the probe passes. A gap that is
  // not listed would be inserted with 0 ms.
  std::map<double, int> wokenMs;
  // One-shot flag: the idle function sets it and the next inference clears it, so exactly one
  // inference per gap counts as woken.
  bool woken = false;
  double gap = 0;

  WakeBench() {
    // Captures this, so a bench must stay where it was constructed; a copy would carry a hook that
    // points at the other object.
    script.hook = [this](const std::string& op) {
      // Other operations must not use up the woken flag or add to the timing.
      if (op != "predict") return;
      const int ms = woken ? wokenMs[gap] : 1;
      woken = false;
      std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    };
  }
  // Stands in for the real idle wait: it notes the gap and returns at once, so nine gaps cost no
  // waiting time.
  IdleFunction idle() {
    return [this](double g, const StopQuery& stop) {
      // Comes before the recording, so a gap requested after a stop throws without appearing in
      // the list.
      checkStop(stop);
      gaps.push_back(g);
      gap = g;
      woken = true;
    };
  }
};

// The gate is the shortest gap whose woken latency reaches 1.5 times the base. With base 20 ms, 60
// ms gives x = 3 and 1 ms gives 0.05, so 1, 60, 60 puts the gate at 0.25 s.
TEST(WakeProbe, CurveAndGateFromTheWokenLatencies) {
  const double base = 20;  // ms; 1.5 × base = 30 ms separates quick from slow
  const struct {
    const char* what;
    int quick, medium, slow;  // ms of a woken inference after 0.05, 0.25, 0.75 s
    Json gateS;
  } cases[] = {
      {"no gap reaches 1.5", 1, 1, 1, nullptr},
      {"the shortest gap already does", 60, 60, 60, 0.05},
      {"from the middle gap on", 1, 60, 60, 0.25},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    WakeBench bench;
    bench.wokenMs = {{0.05, c.quick}, {0.25, c.medium}, {0.75, c.slow}};
    const WakeResult r = wakeProbe(bench.session, inputsOf(1), base, nullptr, bench.idle());
    EXPECT_EQ(bench.gaps,
              (std::vector<double>{0.05, 0.05, 0.05, 0.25, 0.25, 0.25, 0.75, 0.75, 0.75}));
    // Nine woken inferences, one per gap, plus three that follow a woken one directly and feed
    // wake2X.
    EXPECT_EQ(bench.script.count("predict"), 9 + 3);
    ASSERT_EQ(r.wakeCurve.size(), 3u);
    const int want[] = {c.quick, c.medium, c.slow};
    const double gapsOf[] = {0.05, 0.25, 0.75};
    for (size_t i = 0; i < 3; ++i) {
      const Json& e = r.wakeCurve[i];
      std::vector<std::string> keys;
      for (const auto& [key, value] : e.items()) keys.push_back(key);
      EXPECT_EQ(keys, (std::vector<std::string>{"gap_s", "ms", "x"}));
      EXPECT_EQ(e["gap_s"], gapsOf[i]);
      // Only a lower bound, because the scripted sleep can take longer than asked.
      EXPECT_GE(e["ms"].get<double>(), want[i]);
      EXPECT_DOUBLE_EQ(e["x"].get<double>(), e["ms"].get<double>() / base);
    }
    EXPECT_EQ(orNull(r.gateS), c.gateS);
    // The single wake figure is taken from the longest gap, the last entry of the curve.
    EXPECT_EQ(*r.wakeMs, r.wakeCurve[2]["ms"].get<double>());
    EXPECT_DOUBLE_EQ(*r.wakeX, *r.wakeMs / base);
    // The inference right after a woken one takes about 1 ms.
    ASSERT_TRUE(r.wake2X);
    // In the rows with 60 ms a woken inference would give 3, so a value below 1.5 shows that the
    // second inference was measured and not the first.
    EXPECT_LT(*r.wake2X, 1.5);
    EXPECT_GE(*r.wake2X, 1.0 / base);
  }
}

TEST(WakeProbe, NullsWithoutABaseOrOnFailureAndStopsAtOnce) {
  // Absent, zero and negative bases are each unusable as a divisor.
  for (const std::optional<double> base :
       {std::optional<double>(), std::optional(0.0), std::optional(-1.0)}) {
    WakeBench bench;
    const WakeResult r = wakeProbe(bench.session, inputsOf(1), base, nullptr, bench.idle());
    EXPECT_FALSE(r.wakeMs || r.wakeX || r.wake2X || r.gateS);
    EXPECT_TRUE(r.wakeCurve.is_null());
    // The probe has to give up before its first gap, or a real run would idle for nothing.
    EXPECT_TRUE(bench.gaps.empty());
  }

  WakeBench failing;
  // Replaces the hook installed by the bench constructor, so the scripted latencies play no part
  // here.
  failing.script.hook = [](const std::string&) { throw NativeBackendError("predict failed"); };
  const WakeResult r = wakeProbe(failing.session, inputsOf(1), 2.0, nullptr, failing.idle());
  EXPECT_FALSE(r.wakeMs || r.wakeX || r.wake2X || r.gateS);
  EXPECT_TRUE(r.wakeCurve.is_null());

  WakeBench stopped;
  StopSwitch stop;
  int predicts = 0;
  stopped.script.hook = [&](const std::string&) {
    // The first three inferences belong to the 0.05 s gap and the fourth follows the first 0.25 s
    // gap. Four gaps and four inferences afterwards mean that nothing ran once the stop was
    // raised.
    if (++predicts == 4) stop.raise();
  };
  EXPECT_THROW(wakeProbe(stopped.session, inputsOf(1), 2.0, stop.query(), stopped.idle()), Stopped);
  EXPECT_EQ(stopped.gaps.size(), 4u);
  EXPECT_EQ(predicts, 4);
}

// Both probes use max(floor(base × budget), 8) iterations: 100 × 0.5 = 50, while 1 × 0.25 falls to
// 8. With an infinite base the rate probe still makes its 3 untimed runs, because the count is
// formed after them; without a usable base it makes none.
TEST(ContentionAndRateProbes, CountsAndRatiosAgainstTheBase) {
  const std::optional<double> none;
  const struct {
    const char* what;
    std::optional<double> base;
    double budget;
    std::vector<int64_t> contentionIters;
    int predicts;  // of the relative-rate probe: 3 untimed and n timed
  } cases[] = {
      {"base 100, budget 0.5", 100, 0.5, {50}, 3 + 50},
      {"a slow model keeps the floor of 8", 1, 0.25, {8}, 3 + 8},
      {"no base", none, 0.5, {}, 0},
      {"a base of 0", 0.0, 0.5, {}, 0},
      {"a count that cannot be formed", kInf, 0.5, {}, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Script script;
    ScriptedSession session(script);
    // Shares the script with the first session, so the calls of both land in one log.
    ScriptedSession rival(script);
    const auto k =
        contentionProbe(session, rival, inputsOf(1), inputsOf(2), nullptr, c.base, c.budget);
    EXPECT_EQ(script.contentionIters, c.contentionIters);
    const auto r = rateProbe(session, inputsOf(1), nullptr, c.base, c.budget);
    // The contention probe ran earlier on this script, so the number also shows that it issues no
    // predict calls of its own.
    EXPECT_EQ(script.count("predict"), c.predicts);
    if (c.contentionIters.empty()) {
      EXPECT_FALSE(k.contentionX || k.contendedIps || k.rivalIps || k.heteroX);
      EXPECT_FALSE(r.ratio || r.rate);
      continue;
    }
    // The script answers contention with 30 for the session and 70 for the rival. At base 100 this
    // gives 0.3 and a combined 1.0; at base 1 it gives 30 and 100.
    EXPECT_DOUBLE_EQ(*k.contentionX, 30 / *c.base);
    EXPECT_EQ(*k.contendedIps, 30);
    EXPECT_EQ(*k.rivalIps, 70);
    EXPECT_DOUBLE_EQ(*k.heteroX, 100 / *c.base);
    ASSERT_TRUE(r.rate && r.ratio);
    EXPECT_DOUBLE_EQ(*r.ratio, *r.rate / *c.base);
  }
}

TEST(ContentionAndRateProbes, FailuresGiveNullsButAStopPassesThrough) {
  Script script;
  ScriptedSession session(script);
  ScriptedSession rival(script);
  script.contention = std::nullopt;  // the library does not offer the probe
  const auto unsupported =
      contentionProbe(session, rival, inputsOf(1), inputsOf(2), nullptr, 100.0, 0.5);
  EXPECT_FALSE(unsupported.contentionX || unsupported.heteroX);

  script.hook = [](const std::string&) { throw NativeBackendError("probe failed"); };
  const auto k = contentionProbe(session, rival, inputsOf(1), inputsOf(2), nullptr, 100.0, 0.5);
  EXPECT_FALSE(k.contentionX || k.contendedIps || k.rivalIps || k.heteroX);
  const auto r = rateProbe(session, inputsOf(1), nullptr, 100.0, 0.5);
  EXPECT_FALSE(r.ratio || r.rate);

  StopSwitch stop;
  script.hook = [&](const std::string&) { stop.raise(); };
  EXPECT_THROW(contentionProbe(session, rival, inputsOf(1), inputsOf(2), stop.query(), 100.0, 0.5),
               Stopped);
  // The stop is still raised from the call above. With the log emptied, the count below shows that
  // the rate probe asks before its first inference.
  script.log.clear();
  EXPECT_THROW(rateProbe(session, inputsOf(1), stop.query(), 100.0, 0.5), Stopped);
  EXPECT_EQ(script.count("predict"), 0);
}

// Holds one script, the targets and a backend for deepProbes, which goes through contention with a
// rival, a reload and the automatic target. The script is shared, so its open and close counters
// show whether a step left a session behind.
class DeepProbesTest : public ::testing::Test {
 protected:
  DeepProbesTest() {
    automatic.options = Json{{"auto", true}};
    // The automatic target is offered separately and is not in the backend's target list.
    backend.auto_ = automatic;
  }

  // Loads and prepares the main session, as deepProbes expects, and closes it on success and on a
  // throw. Its own load and prepare are the first occurrences a hook sees. Of the numbers passed,
  // 0.5 is the first load time that cache_x divides, 0.05 the budget and 100 the base rate.
  Json run(const std::optional<Variant>& rivalVariant, const StopQuery& stop = nullptr) {
    auto session = backend.load(variant, npu);
    const ArrayMap prepared = session->prepare(inputsOf(1));
    // Drops the main session's load, so the list holds only what deepProbes loads itself.
    script.loads.clear();
    Json found;
    try {
      found = deepProbes(backend, npu, variant, *session, prepared, inputsOf(1), 0.5, 0.05, 100.0,
                         stop, rivalVariant);
    } catch (...) {
      session->close();
      // Rethrown after closing, so the test still sees Stopped and the open and close counts can
      // match.
      throw;
    }
    session->close();
    return found;
  }
  Script script;
  Target npu = targetOf("scripted", "npu", "npu");
  Target gpu = targetOf("scripted", "gpu", "gpu");
  Target automatic = targetOf("scripted", "npu-auto", "npu");
  // Its initializer uses the script and both targets, so they have to be declared above it.
  ScriptedBackend backend{script, {npu, gpu}};
  Variant variant = makeVariant("w.a8w8", "a8w8");
  Variant rival = makeVariant("w.fp16", "fp16");
};

TEST_F(DeepProbesTest, MeasuresContentionReloadAndTheAutomaticTarget) {
  // Makes the reload take at least 2 ms, which keeps the divisor of cache_x away from zero.
  script.loadSleep = 0.002;
  const Json found = run(rival);
  EXPECT_EQ(keysOf(found),
            (std::vector<std::string>{"contention_x", "contended_ips", "rival_ips", "hetero_x",
                                      "reload_s", "cache_x", "auto_x", "auto_ips"}));
  // The order of the steps: the rival variant on the other target, the same variant again on its
  // own target, then on the automatic one.
  EXPECT_EQ(script.loads,
            (std::vector<std::string>{"w.fp16@gpu", "w.a8w8@npu", "w.a8w8@npu-auto"}));
  EXPECT_EQ(script.contentionIters, (std::vector<int64_t>{8}));  // max(floor(100 × 0.05), 8)
  EXPECT_DOUBLE_EQ(found["contention_x"].get<double>(), 0.3);
  EXPECT_DOUBLE_EQ(found["hetero_x"].get<double>(), 1.0);
  EXPECT_GE(found["reload_s"].get<double>(), 0.002);
  EXPECT_DOUBLE_EQ(found["cache_x"].get<double>(), 0.5 / found["reload_s"].get<double>());
  EXPECT_DOUBLE_EQ(found["auto_x"].get<double>(), found["auto_ips"].get<double>() / 100);
  EXPECT_EQ(script.opened, script.closed);
}

// Steps are independent: one that cannot run omits its own keys, without null entries, and the
// others still report. Loads are counted from the main session: 1 main, 2 rival, 3 reload, 4
// automatic target; prepares likewise, with the rival second.
TEST_F(DeepProbesTest, AStepThatCannotRunLeavesItsKeysOut) {
  const struct {
    const char* what;
    bool rivalVariant;
    bool rivalTarget;
    bool autoTarget;
    std::string failOp;  // the operation that fails, with its occurrence
    int occurrence;
    std::vector<std::string> keys;
  } cases[] = {
      {"no rival variant", false, true, true, "", 0, {"reload_s", "cache_x", "auto_x", "auto_ips"}},
      {"no rival target", true, false, true, "", 0, {"reload_s", "cache_x", "auto_x", "auto_ips"}},
      {"the rival does not load",
       true,
       true,
       true,
       "load",
       2,
       {"reload_s", "cache_x", "auto_x", "auto_ips"}},
      {"the rival cannot prepare",
       true,
       true,
       true,
       "prepare",
       2,
       {"reload_s", "cache_x", "auto_x", "auto_ips"}},
      {"the reload fails",
       true,
       true,
       true,
       "load",
       3,
       {"contention_x", "contended_ips", "rival_ips", "hetero_x", "auto_x", "auto_ips"}},
      {"no automatic target",
       true,
       true,
       false,
       "",
       0,
       {"contention_x", "contended_ips", "rival_ips", "hetero_x", "reload_s", "cache_x"}},
      {"the automatic target does not load",
       true,
       true,
       true,
       "load",
       4,
       {"contention_x", "contended_ips", "rival_ips", "hetero_x", "reload_s", "cache_x"}},
      {"the automatic target cannot be asked for",
       true,
       true,
       true,
       "auto_target",
       1,
       {"contention_x", "contended_ips", "rival_ips", "hetero_x", "reload_s", "cache_x"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Clears hook, log and counters of the previous row; the object itself stays in place, because
    // backends refer to it.
    script = Script();
    // A local backend is needed because the fixture's own one has the rival and the automatic
    // target in place.
    ScriptedBackend b(script,
                      c.rivalTarget ? std::vector<Target>{npu, gpu} : std::vector<Target>{npu});
    if (c.autoTarget) b.auto_ = automatic;
    int seen = 0;
    script.hook = [&](const std::string& op) {
      // The short circuit counts only the chosen operation, and the error is thrown at that one
      // occurrence, so later steps run normally.
      if (op == c.failOp && ++seen == c.occurrence) throw NativeBackendError("cannot");
    };
    auto session = b.load(variant, npu);
    const ArrayMap prepared = session->prepare(inputsOf(1));
    const Json found =
        deepProbes(b, npu, variant, *session, prepared, inputsOf(1), 0.5, 0.05, 100.0, nullptr,
                   c.rivalVariant ? std::optional(rival) : std::nullopt);
    session->close();
    EXPECT_EQ(keysOf(found), c.keys);
    // Matters most where the rival loads but cannot prepare: that session is already open and must
    // still be closed.
    EXPECT_EQ(script.opened, script.closed);
  }
}

// Occurrences again include the main session: the third load is the reload and the third prepare
// belongs to the automatic target. Contention issues no predict calls, so the second predict
// already falls into the automatic target's rate.
TEST_F(DeepProbesTest, AStopInAnyStepClosesWhatItOpened) {
  const struct {
    const char* what;
    std::string op;
    int occurrence;
  } cases[] = {
      {"during contention", "contention", 1},
      {"while reloading", "load", 3},
      {"before the automatic target's rate", "prepare", 3},
      {"during the automatic target's rate", "predict", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    script = Script();
    StopSwitch stop;
    int seen = 0;
    script.hook = [&](const std::string& op) {
      if (op == c.op && ++seen == c.occurrence) stop.raise();
    };
    EXPECT_THROW(run(rival, stop.query()), Stopped);
    // Covers the main session closed by run() as well as whatever the interrupted step had opened.
    EXPECT_EQ(script.opened, script.closed);
    EXPECT_LT(stop.sinceRaise(), 0.25);
  }
}

}  // namespace
}  // namespace zentrik
