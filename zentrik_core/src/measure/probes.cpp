/*
 * Measures how a session behaves beyond a plain loop: in parallel, in batches, after idle gaps,
 * beside a rival session and after a reload. probeRate supplies the base figures, and the other
 * probes size their runs by them and divide by them. Those probes answer an ordinary failure with
 * an empty result, so one unsupported feature does not cost the others, but they pass Stopped on.
 * deepProbes strings the costlier ones together and opens and closes its own extra sessions.
 */
#include "measure/probes.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <thread>

#include "base/errors.h"
#include "measure/harness.h"
#include "arrays/stats.h"

namespace zentrik {

namespace {

constexpr double kParallel4Threshold = 1.05;
constexpr int64_t kBatchSize = 16;
// Must stay in ascending order: wakeProbe takes the last gap as the longest and the first one over
// the ratio as the shortest.
constexpr double kWakeGaps[] = {0.05, 0.25, 0.75};
constexpr int kWakeRepeats = 3;
constexpr double kGateRatio = 1.5;
constexpr double kIdleSlice = 0.05;

// floor(x) as an iteration count; none when x is not finite or the count does not fit.
std::optional<int64_t> floorCount(double x) {
  if (!std::isfinite(x)) return std::nullopt;
  const double f = std::floor(x);
  // Converting a double outside the int64_t range is undefined behaviour; the limit lies just
  // under 2^63, about 9.22e18.
  if (f >= 9.2e18 || f <= -9.2e18) return std::nullopt;
  return static_cast<int64_t>(f);
}

// n = 8, or max(floor(factor × base), 8) when the base is above 0.
std::optional<int64_t> iterationsFor(double base, double factor) {
  // Written as a negation so that a NaN base also gets the minimum of 8. With a factor of 0.5, a
  // base of 200 gives 100 iterations and a base of 10 gives 5, raised to 8.
  if (!(base > 0)) return 8;
  const auto n = floorCount(factor * base);
  if (!n) return std::nullopt;
  return std::max<int64_t>(*n, 8);
}

// Guards the divisions by the base in the probes.
bool usableBase(const std::optional<double>& base) {
  return base && *base != 0;
}

// The seconds one inference takes.
double timedPredict(Session& session, const ArrayMap& inputs) {
  const double t0 = harnessNow();
  session.predict(inputs);
  return harnessNow() - t0;
}

Json orNull(const std::optional<double>& value) {
  return value ? Json(*value) : Json(nullptr);
}

}  // namespace

// A sixth of the loop's minimum time, but at least a quarter second: 6 s gives 1 s, and 1 s gives
// 0.25 s.
double probeBudget(double minSeconds) {
  return std::max(minSeconds / 6, 0.25);
}

Json nullProbeKeys() {
  Json keys = Json::object();
  for (const char* key :
       {"parallel_x", "par_ips", "parallel4_x", "batch_x", "batch_ips", "dispatch_ms", "wake_ms",
        "wake_x", "wake2_x", "wake_curve", "gate_s", "contention_x", "contended_ips", "rival_ips",
        "hetero_x", "auto_x", "auto_ips", "reload_s", "cache_x"})
    keys[key] = nullptr;
  return keys;
}

ProbeRate probeRate(Session& session, const std::vector<ArrayMap>& inputSets, const StopQuery& stop,
                    double budget) {
  // Without this check the modulo below would divide by zero.
  if (inputSets.empty()) throw StateError("rate probe without input sets");
  const double start = harnessNow();
  std::vector<double> latencies;
  // Both conditions must be met, so a slow model runs past the budget until it has 10 samples.
  while (latencies.size() < 10 || harnessNow() - start < budget) {
    checkStop(stop);
    latencies.push_back(timedPredict(session, inputSets[latencies.size() % inputSets.size()]));
  }
  // The rate uses the mean and the latency the median, so they need not be reciprocal: nine runs
  // of 1 ms and one of 11 ms give 500 per second but a median of 1 ms.
  return {1 / npMean(latencies), npMedian(latencies) * 1000};
}

// Tries four at once only when two reach 1.05 times the base. With a base of 200 and a budget of 1
// s the count is 100; a result of 300 gives 1.5, so four follow with a count of 50. No rate from
// the second run leaves just parallel4X empty, but an exception there drops both results.
ConcurrencyResult concurrencyProbe(Session& session, const ArrayMap& inputs,
                                   std::optional<double> base, const StopQuery& stop,
                                   double budget) {
  if (!usableBase(base)) return {};
  try {
    if (!session.supportsConcurrency()) return {};
    const auto n = iterationsFor(*base, budget / 2);
    if (!n) return {};
    const auto two = session.concurrencyIps(inputs, 2, *n, stop);
    if (!two) return {};
    ConcurrencyResult result{*two / *base, *two, std::nullopt};
    if (*result.parallelX >= kParallel4Threshold) {
      const auto four = session.concurrencyIps(inputs, 4, std::max<int64_t>(*n / 2, 6), stop);
      if (four) result.parallel4X = *four / *base;
    }
    return result;
  } catch (const Stopped&) {
    throw;
  } catch (...) {
    return {};
  }
}

BatchResult batchProbe(Session& session, const ArrayMap& inputs, std::optional<double> base,
                       const StopQuery& stop, double budget) {
  if (!usableBase(base)) return {};
  try {
    if (!session.supportsBatch()) return {};
    const std::vector<ArrayMap> batch(kBatchSize, inputs);
    const auto formed = floorCount(budget * *base / kBatchSize);
    if (!formed) return {};
    // One untimed batch keeps the cost of the first batched call out of the rate.
    session.predictBatch(batch);
    const int64_t batches = std::max<int64_t>(*formed, 2);
    const double t0 = harnessNow();
    for (int64_t i = 0; i < batches; ++i) {
      checkStop(stop);
      session.predictBatch(batch);
    }
    const double seconds = harnessNow() - t0;
    if (!(seconds > 0)) return {};
    const double batchIps = static_cast<double>(kBatchSize * batches) / seconds;
    // The last figure is the time per inference that batching saves: 200 per second alone is 5 ms,
    // 400 per second batched is 2.5 ms, so 2.5 ms. It is held at 0 when batching is slower.
    return {batchIps / *base, batchIps, std::max(1000 / *base - 1000 / batchIps, 0.0)};
  } catch (const Stopped&) {
    throw;
  } catch (...) {
    return {};
  }
}

// Sleeps in slices of at most 50 ms so that a stop request is noticed during a long gap.
void idleGap(double seconds, const StopQuery& stop) {
  for (double slept = 0; slept < seconds; slept += kIdleSlice) {
    checkStop(stop);
    const auto micros = std::llround(std::min(seconds - slept, kIdleSlice) * 1e6);
    std::this_thread::sleep_for(std::chrono::milliseconds(micros / 1000));
  }
}

// Each gap is tried three times and its median set against the base latency. With a base of 4 ms
// and medians of 5, 6.5 and 10 ms the ratios are 1.25, 1.625 and 2.5, so gateS is 0.25 s, the
// first gap to reach 1.5, and wakeMs is 10.
WakeResult wakeProbe(Session& session, const ArrayMap& inputs, std::optional<double> baseMs,
                     const StopQuery& stop, const IdleFunction& idle) {
  if (!baseMs || !(*baseMs > 0)) return {};
  try {
    const double base = *baseMs;
    Json curve = Json::array();
    std::vector<double> seconds;  // the inferences right after a woken one, longest gap only
    std::optional<double> gateS;
    for (const double gap : kWakeGaps) {
      const bool longest = gap == kWakeGaps[std::size(kWakeGaps) - 1];
      std::vector<double> woken;
      for (int r = 0; r < kWakeRepeats; ++r) {
        idle(gap, stop);
        woken.push_back(timedPredict(session, inputs) * 1000);
        // Runs with no idle time after the woken inference, showing whether the slowdown lasts
        // beyond one run.
        if (longest) seconds.push_back(timedPredict(session, inputs) * 1000);
      }
      const double ms = npMedian(woken);
      const double x = ms / base;
      curve.push_back(Json{{"gap_s", gap}, {"ms", ms}, {"x", x}});
      if (!gateS && x >= kGateRatio) gateS = gap;
    }
    const double wakeMs = curve.back()["ms"].get<double>();
    return {wakeMs, wakeMs / base, npMedian(seconds) / base, std::move(curve), gateS};
  } catch (const Stopped&) {
    throw;
  } catch (...) {
    return {};
  }
}

ContentionResult contentionProbe(Session& session, Session& rival, const ArrayMap& inputs,
                                 const ArrayMap& rivalInputs, const StopQuery& stop,
                                 std::optional<double> base, double budget) {
  if (!usableBase(base)) return {};
  try {
    const auto n = iterationsFor(*base, budget);
    if (!n) return {};
    const auto rates = session.contentionIps(rival, inputs, rivalInputs, *n, stop);
    if (!rates) return {};
    const auto [own, other] = *rates;
    // With a base of 200, an own rate of 150 and a rival rate of 90, the session keeps 0.75 of its
    // speed while the pair together reaches 1.2.
    return {own / *base, own, other, (own + other) / *base};
  } catch (const Stopped&) {
    throw;
  } catch (...) {
    return {};
  }
}

RelativeRate rateProbe(Session& session, const ArrayMap& inputs, const StopQuery& stop,
                       std::optional<double> base, double budget) {
  if (!usableBase(base)) return {};
  try {
    // Three untimed runs warm up the session, which deepProbes has only just loaded.
    for (int i = 0; i < 3; ++i) {
      checkStop(stop);
      session.predict(inputs);
    }
    const auto n = iterationsFor(*base, budget);
    if (!n) return {};
    const double t0 = harnessNow();
    for (int64_t i = 0; i < *n; ++i) {
      checkStop(stop);
      session.predict(inputs);
    }
    const double seconds = harnessNow() - t0;
    if (!(seconds > 0)) return {};
    const double rate = static_cast<double>(*n) / seconds;
    return {rate / *base, rate};
  } catch (const Stopped&) {
    throw;
  } catch (...) {
    return {};
  }
}

namespace {

// Loads `variant` on `target` and prepares `rawInputs` with the new session; none when either
// fails for any reason but a stop.
std::optional<ArrayMap> loadAndPrepare(Backend& backend, const Variant& variant,
                                       const Target& target, const ArrayMap& rawInputs,
                                       SessionCloser& session) {
  // The session goes into the caller's closer because it must stay open for the probe that
  // follows; if prepare fails, the closer still releases it.
  try {
    session.reset(backend.load(variant, target));
    return session->prepare(rawInputs);
  } catch (const Stopped&) {
    throw;
  } catch (...) {
    return std::nullopt;
  }
}

}  // namespace

// Runs three independent steps, rival, reload and automatic target, and adds keys only for those
// that got through, so a missing key means not measured.
Json deepProbes(Backend& backend, const Target& target, const Variant& variant, Session& session,
                const ArrayMap& inputs, const ArrayMap& rawInputs, double loadSeconds,
                double budget, std::optional<double> base, const StopQuery& stop,
                const std::optional<Variant>& rivalVariant) {
  Json found = Json::object();

  std::optional<Target> rivalTarget;
  try {
    rivalTarget = backend.rivalTarget(target);
  } catch (const Stopped&) {
    throw;
  } catch (...) {
  }
  if (rivalTarget && rivalVariant) {
    // The scope closes the rival session before the reload below is timed.
    SessionCloser rival;
    if (const auto rivalInputs =
            loadAndPrepare(backend, *rivalVariant, *rivalTarget, rawInputs, rival)) {
      const auto c = contentionProbe(session, *rival, inputs, *rivalInputs, stop, base, budget);
      found["contention_x"] = orNull(c.contentionX);
      found["contended_ips"] = orNull(c.contendedIps);
      found["rival_ips"] = orNull(c.rivalIps);
      found["hetero_x"] = orNull(c.heteroX);
    }
  }
  checkStop(stop);

  try {
    const double t0 = harnessNow();
    SessionCloser reloaded(backend.load(variant, target));
    const double reloadS = harnessNow() - t0;
    // The time is read before closing, so only the load counts. A first load of 3 s and a reload
    // of 0.5 s give a cache_x of 6.
    reloaded.close();
    found["reload_s"] = reloadS;
    if (reloadS > 0) found["cache_x"] = loadSeconds / reloadS;
  } catch (const Stopped&) {
    throw;
  } catch (...) {
  }
  checkStop(stop);

  std::optional<Target> autoTarget;
  try {
    autoTarget = backend.autoTarget(target);
  } catch (const Stopped&) {
    throw;
  } catch (...) {
  }
  if (!autoTarget) return found;
  SessionCloser automatic;
  if (const auto autoInputs = loadAndPrepare(backend, variant, *autoTarget, rawInputs, automatic)) {
    const auto r = rateProbe(*automatic, *autoInputs, stop, base, budget);
    found["auto_x"] = orNull(r.ratio);
    found["auto_ips"] = orNull(r.rate);
  }
  return found;
}

}  // namespace zentrik
