/*
 * Runs measure() against a scripted backend and checks the statistics it returns, the calls it
 * makes and the way it ends. The Script object carries both directions: a test sets timings, hooks
 * and tampering on it before the run, then reads its log, counters and recorded loop arguments
 * afterwards. An attempt loads and prepares a session, does a cold run and warm-up, enters the
 * timed loop, re-runs samples to check and evaluate the outputs, and may add probes. Ordinary
 * failures come back as a lone error entry, while a stop leaves as a Stopped exception. Tests that
 * count calls over several cases start each case with a fresh Script, because leftovers would add
 * up.
 */
#include "measure/harness.h"

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/errors.h"
#include "measure/fidelity.h"
#include "measure_fixture.h"
#include "scripted_backend.h"
#include "statistics_keys.h"

namespace zentrik {
namespace {

using testing::doubled;
using testing::mainInput;
using testing::makeVariant;
using testing::quickConfig;
using testing::sampleValue;
using testing::Script;
using testing::ScriptedBackend;
using testing::StopSwitch;
using testing::keysOf;
using testing::targetOf;
using testing::WorkloadFiles;
using testing::WorkloadRecipe;

// Fixture that pairs one script with one backend and one gpu target. Tests on another target or
// backend call measure() directly and still share the script, so the counters keep working for
// them.
class MeasureTest : public ::testing::Test {
 protected:
  Measurement run(const Workload& workload, const MeasureConfig& config,
                  const MeasureOptions& options = {}) {
    return measure(backend, target, workload, variant, config, options);
  }

  // Must stay declared before backend, which is constructed from it. Tests reset it by assigning a
  // new Script to the same object, so the backend goes on seeing the current script.
  Script script;
  Target target = targetOf("scripted", "gpu", "gpu");
  ScriptedBackend backend{script, {targetOf("scripted", "gpu", "gpu")}};
  Variant variant = makeVariant("w.fp32");
  WorkloadFiles files;
};

TEST_F(MeasureTest, CompletedAttemptHasEveryKeyInOrder) {
  const auto plain = files.make({});
  const Measurement m = run(*plain, quickConfig());
  // The first flag adds the precision mismatch entry and the second selects the key list of a run
  // whose probes ran. The comparison covers order as well as presence, so a statistic that moves
  // fails here.
  EXPECT_EQ(keysOf(m.stats), testing::statisticsKeys(false, false));
  EXPECT_EQ(m.stats["iterations"], 30);
  EXPECT_TRUE(m.stats["py_ips"].is_null());
  EXPECT_EQ(m.stats["timer"], "native");
  EXPECT_TRUE(m.stats["placement"].is_null());
  EXPECT_EQ(m.stats["check_s"], 0.0);
  EXPECT_EQ(m.stats["eval_s"], 0.0);
  for (const auto& key : testing::probeKeys()) EXPECT_TRUE(m.stats[key].is_null()) << key;
  for (const char* key : {"load_s", "cold_ms", "warmup_s", "loop_s", "placement_s", "probe_s"})
    EXPECT_GE(m.stats[key].get<double>(), 0.0) << key;
  // The attempt's time spans the timed loop, so it can equal the loop's time but not be shorter.
  EXPECT_GE(m.stats["attempt_s"].get<double>(), m.stats["loop_s"].get<double>());
  EXPECT_FALSE(m.rawOutput.has_value());
  EXPECT_EQ(script.opened, 1);
  EXPECT_EQ(script.closed, 1);

  // With an evaluation set, evaluation, a placement report, a timer name and probes.
  script.timer = "qpc";
  backend.placement_ = Json{{"ops", 12}};
  MeasureConfig full = quickConfig();
  full.eval = true;
  full.probes = "standard";
  // Two of the three samples rotate through the loop, which is what makes timed_check a verdict.
  // With a single input set it would be null.
  full.rotateK = 2;
  script.predictSleep = 0.0005;
  const auto evaluated = files.make({.samples = 3});
  const Measurement e = run(*evaluated, full);
  EXPECT_EQ(keysOf(e.stats), testing::statisticsKeys(false, true));
  EXPECT_EQ(e.stats["timer"], "qpc");
  EXPECT_EQ(e.stats["placement"], (Json{{"ops", 12}}));
  EXPECT_TRUE(e.stats["probe_ips"].get<double>() > 0);
  EXPECT_EQ(e.stats["eval"]["n"], 3);
  EXPECT_EQ(e.stats["timed_check"], true);
  EXPECT_EQ(script.opened, script.closed);
}

TEST_F(MeasureTest, ThroughputFiguresFollowTheCounts) {
  // Each count is optional in its own right, and a stored zero has to behave like a missing one.
  // The last case would otherwise divide 5e8 operations by zero bytes for the intensity.
  const struct {
    const char* what;
    std::optional<double> flops;
    std::optional<int64_t> tokens;
    std::optional<int64_t> bytes;
  } cases[] = {
      {"every count", 2e9, 128, 4000000},
      {"nothing counted", std::nullopt, std::nullopt, std::nullopt},
      {"zero operations and tokens count as absent", 0.0, 0, 4000000},
      {"zero bytes count as absent", 5e8, std::nullopt, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto w = files.make({.flops = c.flops, .tokens = c.tokens});
    variant.bytes = c.bytes;
    const Json s = run(*w, quickConfig()).stats;
    // The rate is measured and differs from run to run, so the derived figures are recomputed from
    // the rate this same run reported instead of being compared with constants.
    const double ips = s["ips"].get<double>();
    const bool ops = c.flops && *c.flops != 0;
    const bool tokens = c.tokens && *c.tokens != 0;
    const bool bytes = c.bytes && *c.bytes != 0;
    // An absent figure has to be present as null. Leaving the key out is not the same thing, since
    // the key list is fixed.
    auto expect = [&](const char* key, bool present, double value) {
      if (!present) {
        EXPECT_TRUE(s[key].is_null()) << key;
      } else {
        EXPECT_DOUBLE_EQ(s[key].get<double>(), value) << key;
      }
    };
    const double f = c.flops.value_or(0);
    const double b = static_cast<double>(c.bytes.value_or(0));
    // For the first case, 2e9 operations give 2 gflops, 4000000 bytes give 4 MB, and the intensity
    // is 2e9 / 4e6 = 500 operations per byte. At 1000 inferences per second that makes 2 tops,
    // 128000 tokens per second and 4 GB per second.
    expect("gflops", ops, f / 1e9);
    expect("tops", ops, f * ips / 1e12);
    expect("tokens_per_s", tokens, static_cast<double>(c.tokens.value_or(0)) * ips);
    expect("weight_mb", bytes, b / 1e6);
    expect("gbps", bytes, b * ips / 1e9);
    // Intensity needs both counts. The third case has bytes but zero operations and the fourth has
    // operations but zero bytes, so both expect null.
    expect("intensity", ops && bytes, f / b);
  }
}

TEST_F(MeasureTest, WarmupAndTimedLoopArguments) {
  const auto w = files.make({});
  // The cold run counts as the first warm-up inference, so the harness makes max(warmup, 1) runs:
  // 5 means the cold run plus four more, and 0 still leaves the cold run. The loop receives the
  // configured number with negatives raised to zero, so -2 becomes 0.
  const struct {
    int64_t warmup;
    int harnessRuns;  // cold run and harness warm-up
    int64_t loopWarmup;
  } cases[] = {{0, 1, 0}, {1, 1, 1}, {5, 5, 5}, {-2, 1, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.warmup);
    script = Script();
    MeasureConfig config = quickConfig();
    config.warmupIters = c.warmup;
    config.minIters = 40;
    config.maxIters = 500;
    config.minSeconds = 0.01;
    std::vector<double> progress;
    MeasureOptions options;
    options.progress = [&](double f) { progress.push_back(f); };
    const Json s = run(*w, config, options).stats;
    // The workload has no samples, so no check pass adds inferences and the count is exactly the
    // cold run plus the harness warm-up.
    EXPECT_EQ(script.count("predict"), c.harnessRuns);
    ASSERT_EQ(script.loops.size(), 1u);
    const TimedLoopArgs& loop = script.loops[0];
    EXPECT_EQ(loop.warmup, c.loopWarmup);
    // The kept iterations do not move when minIters rises to 40. The last of them is 29, so a loop
    // of the minimum length still reaches them all.
    EXPECT_EQ(loop.keep, (std::vector<int64_t>{8, 17, 26, 29}));
    EXPECT_EQ(loop.maxIters, 500);
    EXPECT_EQ(loop.minIters, 40);
    EXPECT_EQ(loop.minSeconds, 0.01);
    // Without a stop check in the options the loop is handed a null stop.
    EXPECT_TRUE(loop.stop == nullptr);
    EXPECT_EQ(s["iterations"], 40);
    ASSERT_FALSE(progress.empty());
    EXPECT_EQ(progress.back(), 1.0);
  }
}

TEST_F(MeasureTest, InputSetsFollowRotationAndEvaluation) {
  // The loop gets min(samples, max(rotateK, 1)) sets, or one set of main inputs when there are no
  // samples. Ten samples with rotateK 4 give four sets, and three samples with rotateK 8 give
  // three. The pass re-runs just those sets unless evaluation is on, when it runs the whole sample
  // list. The timed check stays null with a single set.
  const struct {
    const char* what;
    int samples;
    int64_t rotateK;
    bool eval;
    size_t sets;   // input sets handed to the timed loop
    int passRuns;  // inferences of the check-and-evaluation pass
    Json timedCheck;
  } cases[] = {
      {"rotate 0 uses the first sample", 10, 0, false, 1, 1, nullptr},
      {"rotate 1 uses the first sample", 10, 1, false, 1, 1, nullptr},
      {"rotate 4 rotates four samples", 10, 4, false, 4, 4, true},
      {"more sets asked than samples", 3, 8, false, 3, 3, true},
      {"evaluation runs every sample", 10, 4, true, 4, 10, true},
      {"evaluation with one set", 5, 1, true, 1, 5, nullptr},
      {"no evaluation set: the main inputs", 0, 4, false, 1, 0, nullptr},
      {"no evaluation set, evaluation on", 0, 4, true, 1, 0, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    script = Script();
    const auto w = files.make({.samples = c.samples});
    MeasureConfig config = quickConfig();
    config.rotateK = c.rotateK;
    config.eval = c.eval;
    // With one warm-up iteration the cold run is the only inference ahead of the pass, which is
    // why the predict count below is 1 + passRuns.
    config.warmupIters = 1;
    const Json s = run(*w, config).stats;
    ASSERT_EQ(script.loops.size(), 1u);
    const auto& sets = script.loops[0].inputSets;
    ASSERT_EQ(sets.size(), c.sets);
    for (size_t i = 0; i < sets.size(); ++i) {
      const NDArray& x = sets[i].at("x");
      ASSERT_EQ(x.shape(), (Shape{1, 2, 4}));
      // The expected value goes through float because the inputs hold single precision. A double
      // that float cannot represent exactly would otherwise differ from the stored one and fail
      // the exact comparison.
      const double want =
          c.samples ? static_cast<double>(static_cast<float>(sampleValue(static_cast<int>(i), 0)))
                    : mainInput().getDouble(0);
      EXPECT_EQ(x.getDouble(0), want) << "set " << i;
    }
    EXPECT_EQ(script.count("predict"), 1 + c.passRuns);
    EXPECT_EQ(s["timed_check"], c.timedCheck);
    if (c.samples == 0) {
      EXPECT_EQ(s["check_s"], 0.0);
      EXPECT_EQ(s["eval_s"], 0.0);
      EXPECT_TRUE(s["eval"].is_null());
    } else {
      EXPECT_GT(s["check_s"].get<double>(), 0.0);
      EXPECT_GE(s["eval_s"].get<double>(), 0.0);
      EXPECT_EQ(s["eval"].is_null(), !c.eval);
    }
    // Every evaluation sample is prepared with the session, besides the main inputs.
    EXPECT_EQ(script.count("prepare"),
              1 + (c.eval ? c.samples : std::min<int>(c.samples, std::max<int>(c.rotateK, 1))));
  }
}

TEST_F(MeasureTest, TimedCheckComparesEachKeptOutputWithItsSet) {
  // Four sets: iterations 8, 17, 26 and 29 ran sets 0, 1, 2 and 1. Any kept output that differs
  // from the re-run of its own set fails the check and, with it, both gates.
  const auto w = files.make({.samples = 10, .gateStrict = Json{{"min_snr_db", 30.0}}});
  // The set of a kept iteration is its index modulo the number of sets: 8 % 4 = 0, 17 % 4 = 1, 26
  // % 4 = 2 and 29 % 4 = 1. The value -1 matches no kept iteration and serves as the untouched
  // control.
  for (const int broken : {-1, 8, 17, 26, 29}) {
    SCOPED_TRACE(broken);
    script = Script();
    script.tamper = [broken](const std::string& op, ArrayMap& out) {
      if (op != "kept:" + std::to_string(broken)) return;
      NDArray y = out.at("y").copy();
      // Only one element changes, and its sign flips. Scaling the whole output would go unnoticed,
      // because the comparison looks at direction and accepts a scaled copy.
      y.setDouble(0, -y.getDouble(0) * 50);
      out.set("y", y);
    };
    MeasureConfig config = quickConfig();
    config.rotateK = 4;
    config.eval = true;
    const Json s = run(*w, config).stats;
    const bool same = broken < 0;
    EXPECT_EQ(s["timed_check"], same);
    EXPECT_EQ(s["gate_pass"], same);
    EXPECT_EQ(s["gate_pass_strict"], same);
    // The gate itself passed: its margin still shows the room to spare.
    EXPECT_EQ(s["gate_margin"]["bound"], "min_snr_db");
    // The evaluation metrics come from the outputs of the pass, which the tampering leaves alone,
    // so the figure is the same whichever kept output was broken.
    EXPECT_EQ(s["eval"]["snr_db"], 120.0);
  }
}

// Shows that the two gates are judged separately: a result may pass the loose one and fail the
// strict one. With no bounds set both verdicts are null, which is distinct from a failure.
TEST_F(MeasureTest, EvaluationJudgesBothGates) {
  const struct {
    const char* what;
    double perturbation;
    Json gate, strict;
    Json pass, strictPass;
  } cases[] = {
      {"exact outputs pass both", 0, Json{{"min_snr_db", 20.0}}, Json{{"min_snr_db", 60.0}}, true,
       true},
      {"noisy outputs pass only the loose gate", 0.01, Json{{"min_snr_db", 20.0}},
       Json{{"min_snr_db", 60.0}}, true, false},
      {"noisy outputs fail both", 0.5, Json{{"min_snr_db", 20.0}}, Json{{"min_snr_db", 60.0}},
       false, false},
      {"no bounds judge nothing", 0, Json::object(), nullptr, nullptr, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    script = Script();
    script.perturbation = c.perturbation;
    // A null in the table stands for a workload without a strict gate, so it is turned into an
    // empty optional. The loose gate of the last case is instead an object without bounds, and
    // that also yields a null verdict.
    const auto w = files.make(
        {.samples = 6,
         .gate = c.gate,
         .gateStrict = c.strict.is_null() ? std::nullopt : std::optional<Json>(c.strict)});
    MeasureConfig config = quickConfig();
    config.eval = true;
    config.rotateK = 2;
    const Measurement m = run(*w, config);
    const Json& s = m.stats;
    EXPECT_EQ(s["gate_pass"], c.pass);
    EXPECT_EQ(s["gate_pass_strict"], c.strictPass);
    if (c.pass.is_null()) {
      EXPECT_TRUE(s["gate_margin"].is_null());
    } else {
      EXPECT_EQ(s["gate_margin"]["bound"], "min_snr_db");
      // The margin is measured against the loose bound of 20 dB even where the strict gate fails.
      // An SNR of 120 dB leaves a slack of 100, and a result below the bound gives a negative
      // slack.
      EXPECT_DOUBLE_EQ(s["gate_margin"]["slack"].get<double>(),
                       s["eval"]["snr_db"].get<double>() - 20.0);
    }

    // The metrics are those of the whole evaluation set's outputs.
    const EvalSet& set = *w->evalSet();
    std::vector<ArrayMap> outputs;
    // The script still carries this case's perturbation here, so compute() reproduces the noisy
    // outputs the attempt saw. Resetting the script before this point would compare against exact
    // ones.
    for (const auto& sample : set.samples) outputs.push_back(script.compute(sample));
    EXPECT_EQ(s["eval"], evalMetrics("dense", set.references, outputs, set.inputs));

    // The cold run's outputs travel beside the statistics.
    ASSERT_TRUE(m.rawOutput.has_value());
    // The raw output belongs to the workload's main inputs, not to an evaluation sample.
    EXPECT_EQ(m.rawOutput->at("y").toFloat64List(),
              script.compute(w->inputs()).at("y").toFloat64List());
  }
}

TEST_F(MeasureTest, FidelityOfTheColdRun) {
  ArrayMap tripled;
  NDArray y = doubled(mainInput());
  // Multiplying the doubled input by 1.5 gives three times the input. The extra 1 at element 3
  // keeps the reference from being a plain scaled copy, so the direction of the two outputs
  // differs as well as their size.
  for (size_t i = 0; i < y.size(); ++i) y.setDouble(i, 1.5 * y.getDouble(i) + (i == 3 ? 1 : 0));
  tripled.set("y", y);
  const struct {
    const char* what;
    bool referenceFile;
    std::optional<ArrayMap> given;
    bool eval;
    int samples;
  } cases[] = {
      {"the workload's reference, evaluation on", true, std::nullopt, true, 0},
      {"the workload's reference, evaluation off", true, std::nullopt, false, 0},
      {"a given reference wins", true, tripled, true, 0},
      {"no reference at all", false, std::nullopt, true, 0},
      {"with an evaluation set the fidelity gates nothing", true, std::nullopt, true, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto w = files.make({.samples = c.samples, .reference = c.referenceFile});
    MeasureConfig config = quickConfig();
    config.eval = c.eval;
    MeasureOptions options;
    options.reference = c.given;
    const Json s = run(*w, config, options).stats;
    const ArrayMap cold = script.compute(w->inputs());
    // A reference passed in the options takes precedence over the workload's own, and with neither
    // the four fidelity figures are null.
    const ArrayMap* reference = c.given ? &*c.given : w->reference();
    const Json fidelity = reference ? outputFidelity(*reference, cold, "dense") : Json(nullptr);
    if (fidelity.is_null()) {
      for (const char* key : {"fidelity_db", "fidelity_top1", "fidelity_cos", "fidelity_task"})
        EXPECT_TRUE(s[key].is_null()) << key;
    } else {
      EXPECT_EQ(s["fidelity_db"], fidelity["snr_db"]);
      EXPECT_EQ(s["fidelity_top1"], fidelity["top1"]);
      EXPECT_EQ(s["fidelity_cos"], fidelity["cosine"]);
      // Three-dimensional dense outputs give a token cosine as the task figure.
      EXPECT_EQ(s["fidelity_task"], Json::array({"token_cosine", fidelity["token_cosine"]}));
    }
    if (c.samples == 0 && c.eval) {
      // With no evaluation set, the fidelity of the cold run decides the gate: 20 dB or more
      // passes, and a missing reference leaves the verdict null. With evaluation off nothing is
      // judged, even though the fidelity itself is still reported.
      EXPECT_EQ(s["gate_pass"],
                fidelity.is_null() ? Json(nullptr) : Json(fidelity["snr_db"].get<double>() >= 20));
    } else if (c.samples == 0) {
      EXPECT_TRUE(s["gate_pass"].is_null());
    }
    // Fidelity alone does not settle the strict gate, so without samples its verdict is null in
    // each of these cases.
    EXPECT_TRUE(s["gate_pass_strict"].is_null() || c.samples > 0);
  }
}

TEST_F(MeasureTest, CudaPrecisionMismatchFailsTheGates) {
  // An fp32 peak test on an ONNX Runtime CUDA target that only reaches TF32 accuracy.
  Target cuda = targetOf("onnxruntime", "cuda:0", "gpu");
  // The first and third cases use the same perturbation. The third passes the loose gate, which
  // shows that the first fails because of the precision mismatch and not because of the noise.
  const struct {
    const char* what;
    std::string kind;
    std::string precision;
    double perturbation;
    std::optional<std::string> mode;
  } cases[] = {
      {"fp32 below 69 dB ran as TF32", "peak", "fp32", 0.001, "ran as TF32"},
      {"tf32 at full accuracy ran as FP32", "peak", "tf32", 0, "ran as FP32"},
      {"a network workload is not judged", "network", "fp32", 0.001, std::nullopt},
      {"fp32 at full accuracy matches", "peak", "fp32", 0, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    script = Script();
    script.perturbation = c.perturbation;
    const auto w = files.make({.samples = 4, .kind = c.kind, .gateStrict = std::nullopt});
    MeasureConfig config = quickConfig();
    config.eval = true;
    // Calls measure() directly because the fixture's run() is tied to the gpu target, while the
    // mismatch rule depends on the target's backend and key.
    const Json s = measure(backend, cuda, *w, makeVariant("w.x", c.precision), config, {}).stats;
    EXPECT_EQ(keysOf(s), testing::statisticsKeys(c.mode.has_value(), false));
    if (c.mode) {
      EXPECT_EQ(s["math_mode"], *c.mode);
      EXPECT_EQ(s["gate_pass"], false);
      // The workload has no strict gate, yet the verdict is false and not null: a mismatch fails
      // both gates outright.
      EXPECT_EQ(s["gate_pass_strict"], false);
    } else {
      EXPECT_EQ(s["gate_pass"], true);
    }
  }
}

TEST_F(MeasureTest, PrepareOnlyReportsTheLoadAlone) {
  const auto w = files.make({.samples = 3});
  MeasureConfig config = quickConfig();
  // Evaluation and samples are both set up here and must have no effect, since prepareOnly ends
  // the attempt right after loading.
  config.prepareOnly = true;
  config.eval = true;
  const Measurement m = run(*w, config);
  EXPECT_EQ(keysOf(m.stats), (std::vector<std::string>{"load_s", "prepared"}));
  EXPECT_GE(m.stats["load_s"].get<double>(), 0.0);
  EXPECT_EQ(m.stats["prepared"], true);
  EXPECT_FALSE(m.rawOutput.has_value());
  // The exact log shows that not even the inputs were prepared, while the session was still
  // closed.
  EXPECT_EQ(script.log, (std::vector<std::string>{"load", "close"}));
}

TEST_F(MeasureTest, PartialStatisticsPrecedeTheCheckPass) {
  const auto w = files.make({.samples = 4});
  MeasureConfig config = quickConfig();
  config.eval = true;
  config.rotateK = 2;
  std::vector<Json> partials;
  size_t predictsAtPartial = 0;
  MeasureOptions options;
  // The callback notes how many inferences had run when it was called, which is how the test
  // places the partial report ahead of the check pass.
  options.partial = [&](const Json& stats) {
    partials.push_back(stats);
    predictsAtPartial = static_cast<size_t>(script.count("predict"));
  };
  const Json s = run(*w, config, options).stats;
  ASSERT_EQ(partials.size(), 1u);
  std::vector<std::string> upToCheck = testing::statisticsKeys(false, false);
  // The partial report holds the first 35 keys of the full list, in the same order. A statistic
  // added among those keys has to be matched by a change to this number.
  upToCheck.resize(35);
  EXPECT_EQ(keysOf(partials[0]), upToCheck);
  EXPECT_TRUE(partials[0]["eval"].is_null());
  EXPECT_TRUE(partials[0]["timed_check"].is_null());
  EXPECT_EQ(partials[0]["ips"], s["ips"]);
  EXPECT_EQ(predictsAtPartial, 2u);  // the cold run and one warm-up inference
}

TEST_F(MeasureTest, ProbeLevels) {
  script.predictSleep = 0.0005;
  script.batchSleep = 0.002;
  const auto w = files.make({});
  // An unknown level behaves like "none": the probe keys stay in the list with null values and no
  // error is raised.
  const struct {
    const char* level;
    bool ran;
  } cases[] = {{"none", false}, {"bogus", false}, {"standard", true}, {"deep", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.level);
    MeasureConfig config = quickConfig();
    config.probes = c.level;
    const Json s = run(*w, config).stats;
    EXPECT_EQ(keysOf(s), testing::statisticsKeys(false, c.ran));
    if (!c.ran) {
      for (const auto& key : testing::probeKeys()) EXPECT_TRUE(s[key].is_null()) << key;
      EXPECT_LT(s["probe_s"].get<double>(), 0.1);
      continue;
    }
    const double base = s["probe_ips"].get<double>();
    EXPECT_GT(base, 0);
    EXPECT_DOUBLE_EQ(s["par_ips"].get<double>(), 150.0);
    // The script's concurrency rate is a fixed 150, while the base rate is measured, so the ratio
    // is derived from the reported base. A base of 1500 would give 0.1.
    EXPECT_DOUBLE_EQ(s["parallel_x"].get<double>(), 150.0 / base);
    EXPECT_GT(s["batch_ips"].get<double>(), 0);
    EXPECT_GE(s["dispatch_ms"].get<double>(), 0);
    EXPECT_GE(s["probe_s"].get<double>(), 0.25);  // the rate probe alone takes its budget
    // A gpu target gets neither the wake probe nor the deep probes.
    for (const char* key :
         {"wake_ms", "wake_curve", "gate_s", "contention_x", "reload_s", "auto_ips"})
      EXPECT_TRUE(s[key].is_null()) << key;
  }
}

TEST_F(MeasureTest, DeepProbesOnAnNpuFillEveryKey) {
  Target npu = targetOf("scripted", "npu", "npu");
  // The gpu is listed beside the npu because the rival variant gets loaded there, as the load list
  // at the end shows.
  Target gpu = targetOf("scripted", "gpu", "gpu");
  Target automatic = targetOf("scripted", "npu-auto", "npu");
  automatic.options = Json{{"auto", true}};
  ScriptedBackend deep(script, {npu, gpu});
  deep.auto_ = automatic;
  script.predictSleep = 0.0005;
  script.loadSleep = 0.002;
  script.streamIps = {{2, 1e6}, {4, 2e6}};  // far above the base: the 4-stream run is tried
  const auto w = files.make({});
  MeasureConfig config = quickConfig();
  config.probes = "deep";
  MeasureOptions options;
  options.rivalVariant = makeVariant("w.rival", "fp16");
  const Json s = measure(deep, npu, *w, variant, config, options).stats;
  ASSERT_EQ(keysOf(s), testing::statisticsKeys(false, true)) << s.dump();
  for (const auto& key : testing::probeKeys()) {
    if (key == "gate_s") continue;  // depends on how the idle gaps happen to time
    EXPECT_FALSE(s[key].is_null()) << key;
  }
  EXPECT_EQ(s["wake_curve"].size(), 3u);
  EXPECT_DOUBLE_EQ(s["contended_ips"].get<double>(), 30.0);
  EXPECT_DOUBLE_EQ(s["rival_ips"].get<double>(), 70.0);
  // The ratio tells how much quicker a second load is: 0.2 s at first and 0.05 s on reload would
  // give 4.
  EXPECT_DOUBLE_EQ(s["cache_x"].get<double>(),
                   s["load_s"].get<double>() / s["reload_s"].get<double>());
  // The order is the measured variant, the rival on the other device, the reload of the measured
  // variant, then the automatic target. Each of these opens its own session, hence four opened and
  // four closed.
  EXPECT_EQ(script.loads, (std::vector<std::string>{"w.fp32@npu", "w.rival@gpu", "w.fp32@npu",
                                                    "w.fp32@npu-auto"}));
  EXPECT_EQ(script.opened, 4);
  EXPECT_EQ(script.closed, 4);
}

// A failure raised by the named operation's n-th call (counting from 1).
struct Failure {
  const char* what;
  std::string op;
  int occurrence;
  // Called from inside the scripted operation and expected to throw, so the exception travels the
  // same way as one from a real backend call.
  std::function<void()> raise;
  std::string error;
  MeasureConfig config = quickConfig();
  int samples = 0;
};

MeasureConfig withEval(MeasureConfig c) {
  c.eval = true;
  return c;
}
// The single warm-up iteration is served by the cold run, so in a workload without samples the
// second predict call is already the rate probe's first.
MeasureConfig withProbes(MeasureConfig c) {
  c.probes = "standard";
  c.warmupIters = 1;
  return c;
}

TEST_F(MeasureTest, FailuresBecomeErrorStatistics) {
  const auto backendError = [](const char* text) {
    return [text] { throw NativeBackendError(text); };
  };
  // Occurrences follow the order of inferences under the quick configuration: predict 1 is the
  // cold run, 2 the harness warm-up and 3 the first of the check pass. The load case also shows
  // that a path in the message is cut down to its file name.
  const Failure cases[] = {
      {"load", "load", 1, backendError("cannot open /home/ana/models/net.onnx"),
       "NativeBackendError: cannot open net.onnx"},
      {"prepare", "prepare", 1, backendError("bad input"), "NativeBackendError: bad input"},
      {"cold run", "predict", 1, backendError("predict failed (1)"),
       "NativeBackendError: predict failed (1)"},
      {"harness warm-up", "predict", 2, [] { throw StateError("session closed"); },
       "StateError: Bad state: session closed"},
      {"timed loop", "timed_loop", 1, backendError("timed loop: boom"),
       "NativeBackendError: timed loop: boom"},
      {"timer name", "timer", 1, [] { throw TypeError("timer is not a text"); },
       "TypeError: timer is not a text"},
      {"placement", "placement", 1, backendError("no profile"), "NativeBackendError: no profile",
       withEval(quickConfig())},
      {"check pass", "predict", 3, backendError("late failure"), "NativeBackendError: late failure",
       quickConfig(), 4},
      {"rate probe", "predict", 2, [] { throw UnsupportedError("predict"); },
       "UnsupportedError: Unsupported operation: predict", withProbes(quickConfig())},
  };
  const auto w = files.make({});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Also drops the previous case's hook, whose captured counter no longer exists.
    script = Script();
    int seen = 0;
    script.hook = [&](const std::string& op) {
      // The && makes the counter advance only for the named operation, so occurrence counts calls
      // of that kind and not all calls.
      if (op == c.op && ++seen == c.occurrence) c.raise();
    };
    const auto workload = c.samples ? files.make({.samples = c.samples}) : nullptr;
    const Measurement m = run(workload ? *workload : *w, c.config);
    // The error is the sole entry: statistics gathered before the failure are not returned, even
    // when it comes as late as the check pass.
    EXPECT_EQ(m.stats, (Json{{"error", c.error}}));
    EXPECT_FALSE(m.rawOutput.has_value());
    EXPECT_EQ(script.opened, script.closed);
  }
}

TEST_F(MeasureTest, BadOutputsAndFilesBecomeErrorStatistics) {
  MeasureConfig config = withEval(quickConfig());
  config.rotateK = 2;
  const struct {
    const char* what;
    std::function<void(ArrayMap&)> tamper;
    std::string error;
  } cases[] = {
      {"an evaluation output missing", [](ArrayMap& out) { out = ArrayMap(); },
       "StateError: Bad state: sample 0 has no output y"},
      {"an evaluation output of another size",
       [](ArrayMap& out) { out.set("y", NDArray::zeros(DType::float32, {3})); },
       "StateError: Bad state: output y has 3 values, want 8"},
  };
  const auto w = files.make({.samples = 3});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    script = Script();
    int predicts = 0;
    script.tamper = [&](const std::string& op, ArrayMap& out) {
      // The cold run and the warm-up stay intact; the pass's outputs go wrong.
      if (op == "predict" && ++predicts > 2) c.tamper(out);
    };
    const Measurement m = run(*w, config);
    EXPECT_EQ(m.stats, (Json{{"error", c.error}}));
    EXPECT_EQ(script.opened, 1);
    EXPECT_EQ(script.closed, 1);
  }

  // Inputs that cannot be read fail before anything is loaded.
  script = Script();
  auto missing = files.make({});
  // The path is changed after the files are made, so the failure comes from reading the inputs.
  // The message may keep the file name but not the directory.
  missing->inputsPath = "/nowhere/at/all/inputs.npz";
  const Json s = run(*missing, quickConfig()).stats;
  ASSERT_TRUE(s.contains("error"));
  EXPECT_EQ(s.size(), 1u);
  EXPECT_EQ(s["error"].get<std::string>().find("/nowhere"), std::string::npos) << s;
  EXPECT_NE(s["error"].get<std::string>().find("inputs.npz"), std::string::npos) << s;
  EXPECT_TRUE(script.log.empty());
}

// A close that throws must not cost the finished statistics, so the full key list is expected and
// no error entry.
TEST_F(MeasureTest, AFailedCloseIsIgnored) {
  script.hook = [](const std::string& op) {
    if (op == "close") throw NativeBackendError("close failed");
  };
  const auto w = files.make({});
  const Measurement m = run(*w, quickConfig());
  EXPECT_EQ(keysOf(m.stats), testing::statisticsKeys(false, false));
  EXPECT_EQ(script.closed, 1);
}

// A stop raised while the named operation's n-th call runs. The attempt must end with Stopped at
// the next check point: no further work, every session closed, and well within the time the
// rest of the attempt would have taken.
struct StopCase {
  const char* what;
  std::string op;
  int occurrence;
  MeasureConfig config;
  int samples = 0;
};

TEST_F(MeasureTest, StopIsHonouredInEveryPhase) {
  MeasureConfig longLoop = quickConfig();
  // Neither limit can be reached in a test's time, so the loop ends early only if it notices the
  // stop between iterations.
  longLoop.minSeconds = 1e9;
  longLoop.maxIters = 1000000000;
  MeasureConfig warm = quickConfig();
  warm.warmupIters = 50;
  MeasureConfig probes = withProbes(quickConfig());
  // The third predict is a warm-up run with 50 warm-up iterations but the first check run under
  // the quick configuration. With probes, the cold run is predict 1, so the fifth call is the
  // fourth inference of the rate probe.
  const StopCase cases[] = {
      {"while loading", "load", 1, quickConfig()},
      {"during the cold run", "predict", 1, warm},
      {"during the harness warm-up", "predict", 3, warm},
      {"inside the timed loop", "iteration", 20, longLoop},
      {"during the check pass", "predict", 3, withEval(quickConfig()), 5},
      {"during the rate probe", "predict", 5, probes},
      {"during the concurrency probe", "concurrency", 1, probes},
      {"during the batch probe", "predict_batch", 1, probes},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    script = Script();
    script.loopSleep = 0.001;
    StopSwitch stop;
    int seen = 0;
    size_t raisedAt = 0;
    script.hook = [&](const std::string& op) {
      if (op == c.op && ++seen == c.occurrence) {
        stop.raise();
        // Remembers the length of the log when the stop is raised, so that workSince() can look
        // for work begun afterwards.
        raisedAt = script.log.size();
      }
    };
    const auto w = files.make({.samples = c.samples});
    MeasureOptions options;
    options.stopCheck = stop.query();
    // A stop is not turned into an error entry as other failures are; it has to reach the caller
    // as an exception.
    EXPECT_THROW(run(*w, c.config, options), Stopped);
    // Confirms that the named call was really reached.
    ASSERT_TRUE(stop.raised());
    EXPECT_LT(stop.sinceRaise(), 0.25);
    EXPECT_EQ(script.workSince(raisedAt), std::vector<std::string>{});
    EXPECT_EQ(script.opened, script.closed);
  }
}

TEST_F(MeasureTest, StopDuringAWakeGapEndsWithinOneSlice) {
  // The wake probe idles 0.75 s before each of its last three inferences; a stop raised 100 ms
  // into the first of those gaps must end the attempt after the current 50 ms slice.
  Target npu = targetOf("scripted", "npu", "npu");
  ScriptedBackend backendNpu(script, {npu});
  // Without batch support no batch probe comes between the concurrency probe and the wake probe,
  // so the predict calls counted below are the wake probe's own.
  script.supportsBatch = false;
  script.predictSleep = 0.0005;
  StopSwitch stop;
  // Minus one means the wake probe has not begun, and predict calls are ignored until the
  // concurrency probe resets this to zero.
  int wakePredicts = -1;
  // Declared after stop, so it is destroyed first. Its destructor joins the thread, which
  // therefore cannot call raise() on a switch that is already gone.
  std::jthread raiser;
  script.hook = [&](const std::string& op) {
    if (op == "concurrency") wakePredicts = 0;  // the wake probe's inferences come next
    // The sixth inference is the last one before the first long gap. Starting the timer here puts
    // the stop about 100 ms into that gap, with some 650 ms still to go.
    if (op == "predict" && wakePredicts >= 0 && ++wakePredicts == 6)
      raiser = std::jthread([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        stop.raise();
      });
  };
  const auto w = files.make({});
  MeasureOptions options;
  options.stopCheck = stop.query();
  EXPECT_THROW(measure(backendNpu, npu, *w, variant, withProbes(quickConfig()), options), Stopped);
  ASSERT_TRUE(stop.raised());
  // The limit lies well under the rest of the gap, so an attempt that slept the gap out before
  // checking would fail.
  EXPECT_LT(stop.sinceRaise(), 0.25);
  // Still six: the seventh inference, due after the gap, never started.
  EXPECT_EQ(wakePredicts, 6);
  EXPECT_EQ(script.opened, script.closed);
}

}  // namespace
}  // namespace zentrik
