/*
 * Measures one variant on one target within a single session and turns the outcome, failures
 * included, into one JSON map. measure owns the session and translates exceptions, while
 * runAttempt does the work in a fixed order: load, prepare, cold run, warm-up, timed loop, re-run
 * of the inputs, probes. Later stages lean on earlier ones: fidelity is judged on the cold output,
 * outputs kept from the timed loop are compared with the re-run, and the load time feeds the deep
 * probes. The statistics map fills up along the way, so addThroughput can only run once
 * latencyStats has supplied the rate.
 */
#include "measure/harness.h"

#include <algorithm>
#include <cstddef>
#include <vector>

#include "base/clock.h"
#include "base/errors.h"
#include "run/describe_error.h"
#include "measure/fidelity.h"
#include "measure/gates.h"
#include "arrays/latency.h"
#include "measure/output_checks.h"
#include "measure/probes.h"

namespace zentrik {

// The zero point is kept per thread, so readings taken on two different threads must not be
// subtracted from each other.
double harnessNow() {
  thread_local const int64_t started = steadyNanos();
  return static_cast<double>(steadyNanos() - started) / 1e9;
}

void checkStop(const StopQuery& stop) {
  if (stop && stop()) throw Stopped();
}

// The pointer is released even when the session's own close throws, so a second call, or the
// destructor after an explicit close, finds nothing left to do.
void SessionCloser::close() noexcept {
  if (!session_) return;
  try {
    session_->close();
  } catch (...) {
    // A session that fails to close has nothing more to give; the attempt's outcome stands.
  }
  session_.reset();
}

namespace {

// A count from the manifest that means something: present and not exactly 0.
std::optional<double> meaningful(const std::optional<double>& count) {
  // Treating 0 as unknown makes the figures built on it null instead of 0, and keeps addThroughput
  // from dividing by zero bytes.
  if (!count || *count == 0) return std::nullopt;
  return count;
}

template <class T>
std::optional<double> asReal(const std::optional<T>& value) {
  if (!value) return std::nullopt;
  return static_cast<double>(*value);
}

Json orNull(const std::optional<double>& value) {
  return value ? Json(*value) : Json(nullptr);
}
Json orNull(const std::optional<bool>& value) {
  return value ? Json(*value) : Json(nullptr);
}

// The fidelity member `key` when the fidelity is a map that holds it, else null.
Json member(const Json& fidelity, const char* key) {
  const Json* value = find(fidelity, key);
  return value ? *value : Json(nullptr);
}

// [name, value] of the first task figure the fidelity holds with a value, else null.
Json fidelityTask(const Json& fidelity) {
  // The order sets the preference: argmax_agree wins when both have a value, and a null one is
  // passed over.
  for (const char* key : {"argmax_agree", "token_cosine"}) {
    const Json* value = find(fidelity, key);
    if (value && !value->is_null()) return Json::array({key, *value});
  }
  return nullptr;
}

// Needs "ips" in stats already. With 2e9 flops, 5e7 bytes and 100 inferences per second it gives
// gflops 2 (work per inference, not a rate), tops 0.2, weight_mb 50, gbps 5 and intensity 40 flops
// per byte.
void addThroughput(Json& stats, const Workload& workload, const Variant& variant) {
  const double ips = asDouble(stats["ips"]);
  const auto ops = meaningful(workload.flops);
  const auto tokens = meaningful(asReal(workload.tokensPerInference));
  const auto bytes = meaningful(asReal(variant.bytes));
  stats["gflops"] = ops ? Json(*ops / 1e9) : Json(nullptr);
  stats["tops"] = ops ? Json(*ops * ips / 1e12) : Json(nullptr);
  stats["tokens_per_s"] = tokens ? Json(*tokens * ips) : Json(nullptr);
  stats["weight_mb"] = bytes ? Json(*bytes / 1e6) : Json(nullptr);
  stats["gbps"] = bytes ? Json(*bytes * ips / 1e9) : Json(nullptr);
  stats["intensity"] = ops && bytes ? Json(*ops / *bytes) : Json(nullptr);
}

// The keys start out as nulls, so a probe that is skipped or fails still leaves its keys in the
// statistics.
struct ProbeOutcome {
  Json keys = nullProbeKeys();
  std::optional<double> probeIps;
};

// The base rate comes first because the later probes size their runs by it and report ratios
// against it; the wake probe uses the median latency instead. The concurrency, batch and wake
// probes turn their own errors into empty results, but an error in probeRate passes through and
// fails the whole attempt.
ProbeOutcome runProbes(Backend& backend, const Target& target, const Workload& workload,
                       const Variant& variant, const MeasureConfig& config,
                       const MeasureOptions& options, Session& session, const ArrayMap& prepared,
                       const std::vector<ArrayMap>& inputSets, double loadSeconds) {
  ProbeOutcome outcome;
  if (config.probes != "standard" && config.probes != "deep") return outcome;
  const StopQuery& stop = options.stopCheck;
  const double budget = probeBudget(config.minSeconds);
  Json& keys = outcome.keys;

  const ProbeRate rate = probeRate(session, inputSets, stop, budget);
  outcome.probeIps = rate.rate;
  const auto concurrency = concurrencyProbe(session, prepared, rate.rate, stop, budget);
  keys["parallel_x"] = orNull(concurrency.parallelX);
  keys["par_ips"] = orNull(concurrency.parIps);
  keys["parallel4_x"] = orNull(concurrency.parallel4X);
  const auto batch = batchProbe(session, prepared, rate.rate, stop, budget);
  keys["batch_x"] = orNull(batch.batchX);
  keys["batch_ips"] = orNull(batch.batchIps);
  keys["dispatch_ms"] = orNull(batch.dispatchMs);
  if (target.role == "npu") {
    auto wake = wakeProbe(session, prepared, rate.medianMs, stop);
    keys["wake_ms"] = orNull(wake.wakeMs);
    keys["wake_x"] = orNull(wake.wakeX);
    keys["wake2_x"] = orNull(wake.wake2X);
    keys["wake_curve"] = std::move(wake.wakeCurve);
    keys["gate_s"] = orNull(wake.gateS);
  }
  if (config.probes == "deep" && target.role == "npu") {
    const Json deep = deepProbes(backend, target, variant, session, prepared, workload.inputs(),
                                 loadSeconds, budget, rate.rate, stop, options.rivalVariant);
    // deepProbes returns only the keys it got as far as measuring; the others keep their null.
    for (const auto& [key, value] : deep.items()) keys[key] = value;
  }
  return outcome;
}

// Throws on failure and leaves the loaded session in the caller's closer, so measure can close it
// whichever way the attempt ends.
Measurement runAttempt(Backend& backend, const Target& target, const Workload& workload,
                       const Variant& variant, const MeasureConfig& config,
                       const MeasureOptions& options, SessionCloser& session) {
  const StopQuery& stop = options.stopCheck;
  const double attemptStart = harnessNow();
  const ArrayMap& rawInputs = workload.inputs();

  double t = harnessNow();
  session.reset(backend.load(variant, target));
  const double loadS = harnessNow() - t;
  if (config.prepareOnly) return {Json{{"load_s", loadS}, {"prepared", true}}, std::nullopt};

  checkStop(stop);
  const ArrayMap prepared = session->prepare(rawInputs);

  t = harnessNow();
  Json placement = nullptr;
  if (config.eval) {
    if (auto report = backend.placement(*session)) placement = std::move(*report);
  }
  const double placementS = harnessNow() - t;

  const EvalSet* evalSet = workload.evalSet();
  // A rotateK below 1 counts as 1, which keeps the input sets non-empty for the modulo operations
  // below.
  const size_t k = static_cast<size_t>(std::max<int64_t>(config.rotateK, 1));
  std::vector<ArrayMap> samples;
  if (evalSet) {
    const size_t n = evalSet->samples.size();
    // With evaluation on, every sample is prepared here, ahead of the timed loop, yet the loop
    // still rotates through the first k only. For k = 4 and 100 samples, 100 are prepared and 4
    // rotate; with evaluation off just 4 are prepared.
    const size_t take = config.eval ? n : std::min(k, n);
    for (size_t i = 0; i < take; ++i) samples.push_back(session->prepare(evalSet->samples[i]));
  }
  std::vector<ArrayMap> inputSets;
  if (samples.empty())
    inputSets.push_back(prepared);
  else
    inputSets.assign(samples.begin(), samples.begin() + std::min(k, samples.size()));

  const double warmupStart = harnessNow();
  t = harnessNow();
  // This must be the session's first inference for the time to be a cold one. It runs on the
  // workload's own inputs, not on an evaluation sample, because its output is compared with the
  // reference later.
  const ArrayMap cold = session->predict(prepared);
  const double coldMs = (harnessNow() - t) * 1000;
  // The cold run counts as the first warm-up iteration: a setting of 5 adds four runs here, and 0
  // or 1 adds none.
  for (int64_t i = 0; i + 1 < config.warmupIters; ++i) {
    checkStop(stop);
    session->predict(inputSets[static_cast<size_t>(i) % inputSets.size()]);
  }
  const double warmupS = harnessNow() - warmupStart;

  TimedLoopArgs loop;
  loop.inputSets = inputSets;
  loop.keep.assign(kTimedCheckIterations.begin(), kTimedCheckIterations.end());
  loop.maxIters = config.maxIters;
  loop.minIters = config.minIters;
  loop.progress = options.progress;
  loop.minSeconds = config.minSeconds;
  loop.stop = stop;
  loop.warmup = std::max<int64_t>(config.warmupIters, 0);
  t = harnessNow();
  const TimedLoopResult timed = session->timedLoop(loop);
  const double loopS = harnessNow() - t;

  Json stats = latencyStats(timed.latencies);
  const BurstDrift burst = burstAndDrift(timed.latencies);
  stats["burst_ms"] = burst.burstMs;
  stats["drift"] = burst.drift;
  stats["load_s"] = loadS;
  stats["cold_ms"] = coldMs;
  stats["placement"] = std::move(placement);
  stats["timer"] = session->timer();
  stats["py_ips"] = nullptr;
  addThroughput(stats, workload, variant);

  // A reference passed in the options takes precedence over the workload's; with neither, the
  // fidelity is null and so are the figures taken from it.
  const ArrayMap* reference = options.reference ? &*options.reference : workload.reference();
  const Json fidelity =
      reference ? outputFidelity(*reference, cold, workload.outputKind) : Json(nullptr);
  stats["fidelity_db"] = member(fidelity, "snr_db");
  stats["fidelity_top1"] = member(fidelity, "top1");
  stats["fidelity_cos"] = member(fidelity, "cosine");
  stats["fidelity_task"] = fidelityTask(fidelity);

  stats["eval"] = nullptr;
  // Only a workload without an evaluation set is judged by the fidelity of its cold run; with a
  // set, the verdict waits for the metrics below. The nulls entered around here also hold each
  // key's place for the later values.
  stats["gate_pass"] =
      !evalSet && config.eval ? orNull(passesGate(fidelity, workload.gate)) : Json(nullptr);
  stats["gate_pass_strict"] = nullptr;
  stats["gate_margin"] = nullptr;
  stats["timed_check"] = nullptr;

  if (options.partial) options.partial(Json(stats));

  double checkS = 0;
  double evalS = 0;
  if (evalSet) {
    // Even with evaluation off, the rotated inputs are run again so that the timed loop's outputs
    // have something to be compared with.
    const std::vector<ArrayMap>& pass = config.eval ? samples : inputSets;
    const double passStart = harnessNow();
    std::vector<ArrayMap> outputs;
    for (const ArrayMap& inputs : pass) {
      checkStop(stop);
      outputs.push_back(session->predict(inputs));
      // Splits the pass into two durations: with 4 rotated sets and 100 samples, the first 4 runs
      // are check time, while the other 96, the comparison and the metrics are evaluation time.
      if (outputs.size() == inputSets.size()) checkS = harnessNow() - passStart;
    }

    // Stays empty when nothing was compared, which is different from false: only a real mismatch
    // overrides the gates further down.
    std::optional<bool> timedCheck;
    if (inputSets.size() >= 2) {
      for (const auto& [iteration, kept] : timed.kept) {
        // Finds the re-run of the same inputs by assuming the loop took its sets in turn from
        // index 0. With 4 sets, iterations 8, 17, 26 and 29 belong to sets 0, 1, 2 and 1.
        const size_t index = static_cast<size_t>(iteration) % inputSets.size();
        if (index >= outputs.size()) continue;
        const bool same = sameOutput(kept, outputs[index]);
        timedCheck = timedCheck.value_or(true) && same;
        if (!same) break;
      }
    }
    stats["timed_check"] = orNull(timedCheck);

    if (config.eval) {
      Json metrics =
          evalMetrics(workload.outputKind, evalSet->references, outputs, evalSet->inputs);
      const GateCheck gate = checkGate(metrics, workload.gate);
      const GateCheck strict = checkGate(metrics, workload.gateStrict.value_or(Json(nullptr)));
      stats["gate_pass"] = orNull(gate.pass);
      stats["gate_pass_strict"] = orNull(strict.pass);
      stats["gate_margin"] = gate.margin;
      const Json* snr = find(metrics, "snr_db");
      const auto mismatch = cudaMathMismatch(
          target, workload, variant,
          snr && isNumber(*snr) ? std::optional<double>(asDouble(*snr)) : std::nullopt);
      stats["eval"] = std::move(metrics);
      // Running in the wrong precision fails both gates whatever the metrics say, while
      // gate_margin keeps the value computed from them.
      if (mismatch) {
        stats["math_mode"] = *mismatch;
        stats["gate_pass"] = false;
        stats["gate_pass_strict"] = false;
      }
    }
    // Applies with evaluation off as well, so gate_pass can turn from null to false here.
    if (timedCheck == false) {
      stats["gate_pass"] = false;
      stats["gate_pass_strict"] = false;
    }
    evalS = harnessNow() - passStart - checkS;
  }

  const double probeStart = harnessNow();
  const ProbeOutcome probes = runProbes(backend, target, workload, variant, config, options,
                                        *session, prepared, inputSets, loadS);
  if (probes.probeIps) stats["probe_ips"] = *probes.probeIps;
  // Copies the probe keys even when no probe ran, in which case they are all null.
  for (const auto& [key, value] : probes.keys.items()) stats[key] = value;
  const double probeS = harnessNow() - probeStart;

  stats["warmup_s"] = warmupS;
  stats["loop_s"] = loopS;
  stats["check_s"] = checkS;
  stats["eval_s"] = evalS;
  stats["placement_s"] = placementS;
  stats["probe_s"] = probeS;
  stats["attempt_s"] = harnessNow() - attemptStart;

  Measurement result{std::move(stats), std::nullopt};
  if (config.eval) result.rawOutput = cold;
  return result;
}

}  // namespace

// The closer is declared outside the try block so that each branch can close the session before
// leaving. Any failure but a stop replaces the statistics gathered so far with the error text;
// what the partial callback received earlier is then all the caller has of them.
Measurement measure(Backend& backend, const Target& target, const Workload& workload,
                    const Variant& variant, const MeasureConfig& config,
                    const MeasureOptions& options) {
  SessionCloser session;
  try {
    Measurement result = runAttempt(backend, target, workload, variant, config, options, session);
    session.close();
    return result;
  } catch (const Stopped&) {
    session.close();
    throw;
  } catch (...) {
    session.close();
    // An exception swallowed inside close has ended by now, so current_exception is again the
    // attempt's own failure.
    return {Json{{"error", describeError(std::current_exception())}}, std::nullopt};
  }
}

}  // namespace zentrik
