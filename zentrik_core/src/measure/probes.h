// The probes: short measurements after the timed loop that show how a target behaves beyond
// single back-to-back inferences (concurrent streams, batches, idle gaps, a busy rival device,
// reloading, the automatic target). Each runs within a time budget; a probe that cannot run or
// fails gives nulls and never fails the attempt, but a stop request ends it at once with Stopped.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "suite/backend.h"
#include "json/json.h"
#include "arrays/ndarray.h"
#include "suite/suite.h"
#include "suite/target.h"

namespace zentrik {

// The time budget of a budget-driven probe: max(minSeconds / 6, 0.25) seconds.
double probeBudget(double minSeconds);

// The 19 probe keys of the statistics, in their order, all null.
Json nullProbeKeys();

struct ProbeRate {
  double rate;      // 1 / mean latency, inferences per second
  double medianMs;  // median latency
};

// Back-to-back inferences over the input sets in rotation until at least 10 have run and the
// budget has passed. Its failures are the caller's: it has no handler of its own.
ProbeRate probeRate(Session& session, const std::vector<ArrayMap>& inputSets, const StopQuery& stop,
                    double budget);

struct ConcurrencyResult {
  std::optional<double> parallelX;   // 2-stream rate / base
  std::optional<double> parIps;      // 2-stream rate
  std::optional<double> parallel4X;  // 4-stream rate / base, tried only when parallelX >= 1.05
};

// The session's rate with 2 (and 4) concurrent streams against the base rate.
ConcurrencyResult concurrencyProbe(Session& session, const ArrayMap& inputs,
                                   std::optional<double> base, const StopQuery& stop,
                                   double budget);

struct BatchResult {
  std::optional<double> batchX;      // batch_ips / base
  std::optional<double> batchIps;    // inferences per second in batches of 16
  std::optional<double> dispatchMs;  // per-inference overhead that batching removes, at least 0
};

// The session's rate in batches of 16 copies of the inputs against the base rate.
BatchResult batchProbe(Session& session, const ArrayMap& inputs, std::optional<double> base,
                       const StopQuery& stop, double budget);

// Idles for `seconds` in slices of at most 50 ms, asking the stop query before each slice.
void idleGap(double seconds, const StopQuery& stop);

// How the wake probe idles between inferences: (seconds, stop query).
using IdleFunction = std::function<void(double, const StopQuery&)>;

struct WakeResult {
  std::optional<double> wakeMs;  // median latency after the longest gap
  std::optional<double> wakeX;   // wakeMs / base
  std::optional<double> wake2X;  // median of the inference right after a woken one / base
  Json wakeCurve;                // [{"gap_s", "ms", "x"}] for 0.05, 0.25, 0.75 s, or null
  std::optional<double> gateS;   // the shortest gap whose "x" reaches 1.5
};

// Latency after idle gaps of 0.05, 0.25 and 0.75 s, three times each, against the base median
// latency in ms. `idle` is how a gap is spent (idleGap unless a caller supplies its own).
WakeResult wakeProbe(Session& session, const ArrayMap& inputs, std::optional<double> baseMs,
                     const StopQuery& stop, const IdleFunction& idle = idleGap);

struct ContentionResult {
  std::optional<double> contentionX;   // own rate while the rival runs / base
  std::optional<double> contendedIps;  // own rate while the rival runs
  std::optional<double> rivalIps;      // the rival's rate at the same time
  std::optional<double> heteroX;       // (own + rival) / base
};

// Both sessions running at once through the session's contention probe.
ContentionResult contentionProbe(Session& session, Session& rival, const ArrayMap& inputs,
                                 const ArrayMap& rivalInputs, const StopQuery& stop,
                                 std::optional<double> base, double budget);

struct RelativeRate {
  std::optional<double> ratio;  // rate / base
  std::optional<double> rate;   // inferences per second
};

// The session's back-to-back rate over a budget-sized count of inferences against the base.
RelativeRate rateProbe(Session& session, const ArrayMap& inputs, const StopQuery& stop,
                       std::optional<double> base, double budget);

// The deep probes of an npu target: contention with the rival target's session of
// `rivalVariant`, the time to load the variant again, and the rate on the automatic target.
// Gives the keys it measured, in the order "contention_x", "contended_ips", "rival_ips",
// "hetero_x", "reload_s", "cache_x", "auto_x", "auto_ips"; a step that fails leaves its keys out.
Json deepProbes(Backend& backend, const Target& target, const Variant& variant, Session& session,
                const ArrayMap& inputs, const ArrayMap& rawInputs, double loadSeconds,
                double budget, std::optional<double> base, const StopQuery& stop,
                const std::optional<Variant>& rivalVariant);

}  // namespace zentrik
