// measure() over the fake backend library through the real binding: the statistics of a whole
// attempt, the library's failures as error statistics, unsupported probes as nulls, and a stop
// written to the native stop word while the library's own loop runs.
#include <atomic>
#include <chrono>
#include <cmath>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/clock.h"
#include "engine_fixture.h"
#include "base/errors.h"
#include "ffi_backend.h"
#include "measure/harness.h"
#include "measure/measure_config.h"
#include "arrays/npz.h"
#include "suite/suite.h"
#include "statistics_keys.h"
#include "test_support.h"

namespace zentrik {
namespace {

using testing::keysOf;
using testing::statisticsKeys;

using testing::fakeBackend;
using testing::fakeVariant;
using testing::floats;
using testing::targetOf;

// y = 2·x + 1, the fake affine model's default.
NDArray affine(const NDArray& x) {
  // Values pass through double and are stored as float32. The fixed input {0.5, -1, 2, 0.25} gives
  // {2, -1, 5, 1.5}, all exact in float32, so the reference carries no rounding error.
  NDArray y = NDArray::zeros(DType::float32, x.shape());
  for (size_t i = 0; i < x.size(); ++i) y.setDouble(i, 2 * x.getDouble(i) + 1);
  return y;
}

// A workload for the affine model: x [1, 4], its exact reference, and an evaluation set of
// `samples` distinct rows.
std::unique_ptr<Workload> affineWorkload(const ::zentrik::testing::TempDir& dir, int samples) {
  auto w = std::make_unique<Workload>();
  w->id = "affine";
  w->flops = 8;
  w->outputKind = "dense";
  // Two floors on the same measure: an output exact enough for 120 dB clears both, while one at 60
  // dB would clear only the 40 dB gate.
  w->gate = Json{{"min_snr_db", 40.0}};
  w->gateStrict = Json{{"min_snr_db", 100.0}};
  const NDArray x = floats({1, 4}, {0.5f, -1.0f, 2.0f, 0.25f});
  ArrayMap inputs;
  inputs.set("x", x);
  w->inputsPath = dir.file("inputs.npz");
  writeNpz(w->inputsPath, inputs);
  ArrayMap reference;
  reference.set("y", affine(x));
  w->referencePath = dir.file("reference.npz");
  writeNpz(*w->referencePath, reference);
  // With zero samples `eval` stays unset and only the single reference is written, so a config
  // with `eval` on still has no evaluation set to run.
  if (samples > 0) {
    NDArray rows = NDArray::zeros(DType::float32, {samples, 4});
    // The index runs over the flat array, not per row, so no row repeats another: six samples take
    // i from 0 to 23. The references below are computed from the stored float32 rows, the same
    // values the model is given.
    for (size_t i = 0; i < rows.size(); ++i)
      rows.setDouble(i, static_cast<float>(std::sin(0.9 * double(i) + 0.3)));
    ArrayMap evalInputs;
    evalInputs.set("x", rows);
    ArrayMap evalRefs;
    evalRefs.set("y", affine(rows));
    EvalSpec eval;
    eval.inputsPath = dir.file("eval_inputs.npz");
    eval.referencePath = dir.file("eval_ref.npz");
    eval.n = samples;
    writeNpz(eval.inputsPath, evalInputs);
    writeNpz(eval.referencePath, evalRefs);
    w->eval = eval;
  }
  return w;
}

// Base settings that the tests copy and adjust. The failure cases use them unchanged and depend on
// the run counts: failing run 3 has to fall in the warm-up, and `minIters` of 30 keeps the timed
// loop going long enough to meet failing run 11.
MeasureConfig shortConfig() {
  MeasureConfig c;
  c.minSeconds = 0.05;
  c.minIters = 30;
  c.maxIters = 2000;
  c.warmupIters = 3;
  c.probes = "none";
  c.eval = true;
  c.rotateK = 3;
  return c;
}

class HarnessOverFakeLibrary : public testing::FakeTest {
 protected:
  HarnessOverFakeLibrary() : FakeTest(testing::tableFake()) {}

  std::unique_ptr<FfiBackend> backendWith(const Json& extra = Json::object()) {
    Json options = {{"data_dir", "/data"}};
    // Extras are written last, so an extra named `data_dir` would replace the default.
    for (const auto& [key, value] : extra.items()) options[key] = value;
    return fakeBackend(fake_, options);
  }

  ::zentrik::testing::TempDir dir;
};

TEST_F(HarnessOverFakeLibrary, AWholeAttemptGivesEveryStatistic) {
  // Batches have to be asked for here, or `batch_ips` would be null.
  auto backend = backendWith({{"batch", true}});
  const auto workload = affineWorkload(dir, 6);
  MeasureConfig config = shortConfig();
  config.probes = "standard";
  std::vector<double> progress;
  std::vector<Json> partials;
  MeasureOptions options;
  // Both callbacks append to plain local vectors without a lock, so they rely on being called one
  // at a time and only until measure() returns.
  options.progress = [&](double f) { progress.push_back(f); };
  options.partial = [&](const Json& s) { partials.push_back(s); };
  const Measurement m = measure(*backend, targetOf(*backend, "gpu"), *workload,
                                fakeVariant("affine"), config, options);
  const Json& s = m.stats;
  // Asserted rather than expected, so that a missing key ends the test before the lookups below
  // index the document by name. The second argument is true for runs with probes and false for
  // runs without.
  ASSERT_EQ(keysOf(s), statisticsKeys(false, true)) << s.dump();
  EXPECT_GE(s["iterations"].get<int64_t>(), 30);
  EXPECT_EQ(s["timer"], "fake");
  EXPECT_EQ(s["placement"]["source"], "fake");
  EXPECT_EQ(s["fidelity_db"], 120.0);
  EXPECT_EQ(s["fidelity_cos"], 1.0);
  EXPECT_EQ(s["eval"]["n"], 6);
  EXPECT_EQ(s["gate_pass"], true);
  EXPECT_EQ(s["gate_pass_strict"], true);
  EXPECT_EQ(s["timed_check"], true);
  // The workload declares 8 operations per run, and 8 / 1e9 = 8e-9.
  EXPECT_DOUBLE_EQ(s["gflops"].get<double>(), 8e-9);
  EXPECT_GT(s["probe_ips"].get<double>(), 0);
  EXPECT_GT(s["par_ips"].get<double>(), 0);
  EXPECT_GT(s["batch_ips"].get<double>(), 0);
  EXPECT_TRUE(s["wake_ms"].is_null());  // a gpu target has no wake probe
  ASSERT_FALSE(progress.empty());
  EXPECT_EQ(progress.back(), 1.0);
  EXPECT_EQ(partials.size(), 1u);
  ASSERT_TRUE(m.rawOutput.has_value());
  EXPECT_EQ(m.rawOutput->at("y").toFloat64List(),
            affine(floats({1, 4}, {0.5f, -1.0f, 2.0f, 0.25f})).toFloat64List());
  // The model also returns `sum`, for which the workload has no reference; the raw output keeps it
  // all the same.
  EXPECT_TRUE(m.rawOutput->contains("sum"));
}

TEST_F(HarnessOverFakeLibrary, DeepProbesOnTheNpu) {
  auto backend = backendWith({{"run_delay_us", 200}});
  const auto workload = affineWorkload(dir, 0);
  MeasureConfig config = shortConfig();
  config.probes = "deep";
  config.eval = false;
  MeasureOptions options;
  options.rivalVariant = fakeVariant("affine", "fp32");
  const Json s = measure(*backend, targetOf(*backend, "npu"), *workload, fakeVariant("affine"),
                         config, options)
                     .stats;
  ASSERT_EQ(keysOf(s), statisticsKeys(false, true)) << s.dump();
  for (const char* key :
       {"par_ips", "wake_ms", "wake_x", "wake2_x", "contention_x", "contended_ips", "rival_ips",
        "hetero_x", "reload_s", "auto_x", "auto_ips"})
    EXPECT_FALSE(s[key].is_null()) << key;
  EXPECT_EQ(s["wake_curve"].size(), 3u);
  // The ratios are the rates over the base rate, as measured in this attempt. Every scripted
  // run sleeps at least 200 µs, which bounds each rate from above: one stream runs at most
  // 5000 times a second, two at most 10000.
  const double base = s["probe_ips"].get<double>();
  // The ratios must come from the unrounded rates, since the comparison allows only a few units in
  // the last place. For example, a base of 4000 and a `par_ips` of 6000 give 1.5.
  EXPECT_DOUBLE_EQ(s["parallel_x"].get<double>(), s["par_ips"].get<double>() / base);
  EXPECT_DOUBLE_EQ(s["contention_x"].get<double>(), s["contended_ips"].get<double>() / base);
  EXPECT_DOUBLE_EQ(s["hetero_x"].get<double>(),
                   (s["contended_ips"].get<double>() + s["rival_ips"].get<double>()) / base);
  EXPECT_LE(base, 5000);
  EXPECT_LE(s["par_ips"].get<double>(), 10000);
  EXPECT_LE(s["contended_ips"].get<double>(), 5000);
  EXPECT_GT(s["contended_ips"].get<double>(), 0);
  // Batches are not offered unless a session's options ask for them.
  EXPECT_TRUE(s["batch_ips"].is_null());
  // Evaluation is off in this config, so the gate has no verdict: null, not false.
  EXPECT_TRUE(s["gate_pass"].is_null());
}

TEST_F(HarnessOverFakeLibrary, LibraryFailuresBecomeErrorStatistics) {
  const struct {
    const char* what;
    Json options;
    std::string model;
    std::string error;
  } cases[] = {
      {"the model does not open",
       {{"fail", "open"}},
       "affine",
       "NativeBackendError: fake: open failed on request"},
      {"the cold run fails",
       {{"fail", "predict"}, {"fail_text", "no device at /dev/fake0"}},
       "affine",
       "NativeBackendError: no device at fake0"},
      {"the warm-up fails",
       {{"fail_after", 2}},
       "failing",
       "NativeBackendError: failing model: run 3 failed"},
      {"the timed loop refuses",
       {{"fail", "timed_loop"}, {"fail_status", 4}},
       "affine",
       "NativeBackendError: fake: timed_loop failed on request"},
      // The cold run and two warm-up runs pass; the library's loop meets the failing run.
      {"the model fails inside the timed loop",
       {{"fail_after", 10}},
       "failing",
       "NativeBackendError: timed loop: failing model: run 11 failed"},
      {"an unknown model", Json::object(), "nothing",
       "NativeBackendError: fake: unknown model 'nothing'"},
  };
  const auto workload = affineWorkload(dir, 4);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The failure is part of the options a backend is created with, so each case needs its own
    // backend; the workload is only read and can be shared.
    auto backend = backendWith(c.options);
    const Measurement m = measure(*backend, targetOf(*backend, "cpu"), *workload,
                                  fakeVariant(c.model), shortConfig(), {});
    // Comparing the whole document proves that `error` stands alone, with no statistics from the
    // phases that passed. In the cold-run case the library's `/dev/fake0` must arrive as `fake0`,
    // without its directory.
    EXPECT_EQ(m.stats, (Json{{"error", c.error}}));
    EXPECT_FALSE(m.rawOutput.has_value());
    // Checked while the backend is still alive, so the session must have been closed by measure()
    // itself and not by the backend's destruction.
    EXPECT_EQ(fake_.api.zk_fake_live_sessions(), 0);
  }
}

TEST_F(HarnessOverFakeLibrary, UnsupportedProbesGiveNulls) {
  const auto workload = affineWorkload(dir, 0);
  MeasureConfig config = shortConfig();
  config.probes = "standard";
  for (const char* failing : {"concurrency_probe", "predict_batch"}) {
    SCOPED_TRACE(failing);
    // Batches stay on in both rounds, so that the batch figures can be non-null when the
    // concurrency probe is the one failing.
    auto backend = backendWith({{"batch", true}, {"fail", failing}, {"fail_status", 2}});
    const Json s =
        measure(*backend, targetOf(*backend, "cpu"), *workload, fakeVariant("affine"), config, {})
            .stats;
    ASSERT_EQ(keysOf(s), statisticsKeys(false, true)) << s.dump();
    // Each round checks both directions: with `predict_batch` failing this is false, so the
    // parallel figures must be present and the batch figures null. One unsupported probe must not
    // blank the other.
    const bool concurrency = std::string(failing) == "concurrency_probe";
    for (const char* key : {"parallel_x", "par_ips", "parallel4_x"})
      EXPECT_EQ(s[key].is_null(), concurrency) << key;
    for (const char* key : {"batch_x", "batch_ips", "dispatch_ms"})
      EXPECT_EQ(s[key].is_null(), !concurrency) << key;
  }
}

TEST_F(HarnessOverFakeLibrary, AStopWordWrittenDuringTheLibrarysLoopEndsTheAttempt) {
  // The worker's arrangement: the backend carries the stop word, the harness's stop query reads
  // it, and another thread writes it.
  auto backend = backendWith({{"run_delay_us", 1000}});
  auto flag = std::make_shared<NativeStopFlag>();
  backend->setStopFlag(flag);
  const auto workload = affineWorkload(dir, 0);
  MeasureConfig config = shortConfig();
  // Neither limit can end the loop in time: a million runs of at least 1 ms take 1000 seconds or
  // more. Only the stop word can.
  config.minSeconds = 600;
  config.maxIters = 1000000;
  std::atomic<double> raisedAt{0};
  std::atomic<bool> loopRunning{false};
  MeasureOptions options;
  options.stopCheck = [&] { return flag->requested(); };
  options.progress = [&](double) { loopRunning = true; };
  // Declared after the flag and the atomics it captures, so its joining destructor runs before
  // they are destroyed. If no progress comes within the bounded wait, it still writes the stop,
  // and the `loopRunning` check below reports the failure.
  std::jthread writer([&] {
    // Wait (bounded) for the timed loop to report progress, then ask for the stop.
    for (int i = 0; i < 2000 && !loopRunning; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // Taken before the write, so the measured delay covers the whole reaction and cannot come out
    // negative.
    raisedAt = steadySeconds();
    flag->set(1);
  });
  // A stop leaves measure() as an exception, unlike a library failure, which comes back as an
  // error statistic.
  EXPECT_THROW(measure(*backend, targetOf(*backend, "cpu"), *workload, fakeVariant("affine"),
                       config, options),
               Stopped);
  // Read before the join, so that waiting for the writer is not counted in the delay.
  const double seen = steadySeconds();
  writer.join();
  EXPECT_TRUE(loopRunning);
  EXPECT_LT(seen - raisedAt, 0.25);
  EXPECT_EQ(fake_.api.zk_fake_live_sessions(), 0);
}

}  // namespace
}  // namespace zentrik
