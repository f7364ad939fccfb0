/*
 * Decides from the figures recorded so far which steps are worth measuring again, and sets up and
 * spaces the repeats. Two separate rules can end a step's repeats: `settles` compares the first
 * attempts of all steps in a group, while `early` looks at the attempts of one step alone. `early`
 * collects the number tried, the crashes and the ips values from the run state and leaves the
 * decision to `settlesEarly`, which uses `fastest` and `agrees`. `spaced` is the one function here
 * that changes the run state, by adding to its idle seconds.
 */
#include "attempt_rules.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <thread>

#include "arrays/stats.h"
#include "run/scoring.h"

namespace zentrik {
namespace {

bool isPeak(const Step& step) { return step.workload->kind == "peak"; }

// The screening group of a step.
std::string bar(const Step& step) {
  if (isPeak(step)) return step.target.id() + (step.workload->tier == "large" ? "|large" : "");
  return step.target.id() + "|" + step.workload->id;
}

// The pointer leads into `attempts`, so it is valid only while that map is unchanged. A missing
// step, a value that is not an array and an empty array all give null.
const Json* firstAttempt(const std::map<int64_t, Json>& attempts, int64_t index) {
  const auto it = attempts.find(index);
  if (it == attempts.end() || !it->second.is_array() || it->second.empty()) return nullptr;
  return &it->second[0];
}

// The first measured figure of a step: "tops" for a peak, "ips" otherwise; 0 when absent.
double fig(const Step& step, const Json& first) {
  const Json* value = find(first, isPeak(step) ? "tops" : "ips");
  return value != nullptr ? asDouble(*value) : 0.0;
}

}  // namespace

MeasureConfig attemptConfig(const RunConfig& config, const Step& step, int64_t pass) {
  MeasureConfig cfg = config.measure;
  const bool peak = isPeak(step);
  if (peak) {
    cfg.probes = "none";
    // These are upper limits: a configuration that already asks for fewer iterations keeps its own
    // number.
    cfg.minIters = std::min<int64_t>(cfg.minIters, 10);
    cfg.warmupIters = std::min<int64_t>(cfg.warmupIters, 3);
  }
  // A step that runs once keeps the configured minSeconds, so the repeat durations below must stay
  // behind this return.
  if (step.repeats == 1) return cfg;
  cfg.minSeconds = peak ? config.repeatSeconds : config.networkSeconds;
  if (pass >= 1) {
    cfg.probes = "none";
    cfg.eval = false;
  }
  return cfg;
}

bool spaced(RunState& state, int64_t index, double spacingSeconds,
            const std::function<double()>& now, const StopQuery& shouldStop) {
  const auto start = state.starts.find(index);
  if (start == state.starts.end()) return true;
  while (true) {
    const double wait = spacingSeconds - (now() - start->second);
    // The wait is checked before the stop request, so a step whose spacing is already over may
    // start even when a stop is asked for.
    if (wait <= 0) return true;
    if (shouldStop && shouldStop()) return false;
    const double before = now();
    std::this_thread::sleep_for(std::chrono::microseconds(std::llround(std::min(wait, 0.25) * 1e6)));
    // Idle time is what the stopwatch measured, not what was requested, since a sleep can last
    // longer. The limit at 0 keeps a clock that steps back from reducing the sum.
    state.idleSeconds += std::max(0.0, now() - before);
  }
}

std::map<int64_t, std::string> settles(const std::vector<Step>& steps,
                                       const std::map<int64_t, Json>& attempts,
                                       const std::map<int64_t, std::string>& settled) {
  // The best figures must be complete before the second loop compares, because a later step can
  // raise the mark for an earlier one. Steps that run once count here too, though they are never
  // screened out.
  std::map<std::string, double> best;
  for (size_t j = 0; j < steps.size(); ++j) {
    const Json* first = firstAttempt(attempts, static_cast<int64_t>(j));
    if (first == nullptr || settled.count(static_cast<int64_t>(j))) continue;
    double& top = best.try_emplace(bar(steps[j]), 0.0).first->second;
    top = std::max(top, fig(steps[j], *first));
  }
  std::map<int64_t, std::string> out;
  for (size_t j = 0; j < steps.size(); ++j) {
    const int64_t index = static_cast<int64_t>(j);
    const Json* first = firstAttempt(attempts, index);
    if (first == nullptr || settled.count(index) || steps[j].repeats <= 1) continue;
    const bool peak = isPeak(steps[j]);
    // With a best peak of 10 TOPS the limit is 9, so 8.9 is dropped and 9.0 stays. When a whole
    // group measured 0, nothing is below the limit and no step is dropped.
    if (fig(steps[j], *first) < (peak ? 0.9 : 0.85) * best[bar(steps[j])])
      out[index] = peak ? kPeakSettledWhy : kNetworkSettledWhy;
  }
  return out;
}

std::vector<double> fastest(std::vector<double> values, size_t n) {
  std::sort(values.begin(), values.end());
  values.erase(values.begin(), values.end() - std::min(n, values.size()));
  return values;
}

bool agrees(const std::vector<double>& values) {
  if (values.empty()) return false;
  const double median = pyMedian(values);
  // Written as a negation so that a NaN median is refused as well; it also prevents a division by
  // zero.
  if (!(median > 0)) return false;
  const auto [lo, hi] = std::minmax_element(values.begin(), values.end());
  return (*hi - *lo) / median <= 0.02;
}

bool settlesEarly(const std::string& kind, const std::vector<double>& values, bool crashedEarly,
                  int64_t minRepeats) {
  if (crashedEarly) return false;
  if (static_cast<int64_t>(values.size()) != minRepeats) return false;
  // With 3 repeats of a peak the fastest 2 are compared: 80, 100 and 101 settle, as 1 / 100.5 is
  // about 0.01. For a network the same values spread by 21 / 100 and do not settle.
  if (kind == "peak") return agrees(fastest(values, static_cast<size_t>((minRepeats + 1) / 2)));
  return agrees(values);
}

bool early(const RunState& state, int64_t index) {
  const Step& step = state.steps.at(index);
  const int64_t m = step.minRepeats;
  if (m >= step.repeats) return false;
  const auto tried = state.journal.tried.find(index);
  if (tried == state.journal.tried.end() || tried->second != m) return false;
  bool crashedEarly = false;
  for (const Json& crash : state.crashedOf(index)) {
    const Json* attempt = find(crash, "attempt");
    // A crash in a later attempt does not matter here; one numbered up to the minimum blocks early
    // settling.
    if (attempt != nullptr && isNumber(*attempt) && asDouble(*attempt) <= static_cast<double>(m))
      crashedEarly = true;
  }
  std::vector<double> values;
  for (const Json& stats : state.attemptsOf(index)) {
    const Json* ips = find(stats, "ips");
    // A missing figure becomes 0 instead of being left out, so the number of values still equals
    // the number of attempts.
    values.push_back(ips != nullptr ? asDouble(*ips) : 0.0);
  }
  return settlesEarly(step.workload->kind, values, crashedEarly, m);
}

bool countsTowardNoScore(const Json& entry) {
  return !eligible(entry, {.division = "any", .strict = false}) &&
         !eligible(entry, {.division = "any", .strict = true});
}

}  // namespace zentrik
