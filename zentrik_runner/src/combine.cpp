/*
 * Folds the stats maps of a step's repeated attempts into one. combined fetches a step's attempts
 * from the run state, combine derives how many of them count, and combineAttempts does the
 * merging. The headline figures come from one real attempt in the middle of the counted ones,
 * while the spread figures and the timed check look at all measured attempts.
 */
#include "combine.h"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <vector>

#include "arrays/stats.h"

namespace zentrik {
namespace {

// The figures that the median attempt gives the combined stats.
constexpr const char* kMedianKeys[] = {
    "iterations", "avg_ms",  "std_ms",      "median_ms", "p95_ms",      "p99_ms",
    "best_ms",    "ips",     "sustain_pct", "lat_hist",  "hist_lo",     "hist_hi",
    "timeline_ms", "burst_ms", "drift",     "tops",      "tokens_per_s", "gbps"};

// Per-attempt timings and raw outputs that the combined stats do not carry.
constexpr const char* kRemovedKeys[] = {"_raw_output", "warmup_s",    "loop_s",   "check_s",
                                        "eval_s",      "placement_s", "probe_s", "attempt_s"};

// An attempt without ips counts as 0, which sorts it among the slowest.
double ipsOf(const Json& stats) {
  const Json* ips = find(stats, "ips");
  return ips != nullptr ? asDouble(*ips) : 0.0;
}

// Missing figures become null, so each summary has the same four keys.
Json summaryOf(const Json& stats) {
  Json summary = Json::object();
  for (const char* key : {"ips", "median_ms", "drift", "sustain_pct"}) {
    const Json* value = find(stats, key);
    summary[key] = value != nullptr ? *value : Json(nullptr);
  }
  return summary;
}

}  // namespace

std::optional<Json> combineAttempts(const Json& attempts, std::optional<int64_t> count) {
  if (!attempts.is_array() || attempts.empty()) return std::nullopt;
  // The first attempt supplies the keys the median does not replace; a first attempt that is no
  // map starts from an empty one.
  Json result = attempts[0].is_object() ? attempts[0] : Json::object();
  if (attempts.size() >= 2) {
    std::vector<const Json*> ordered;
    for (const Json& a : attempts) ordered.push_back(&a);
    std::stable_sort(ordered.begin(), ordered.end(),
                     [](const Json* a, const Json* b) { return ipsOf(*a) < ipsOf(*b); });
    // Drops the slowest. With ips 90, 100, 110 and a count of 2, 100 and 110 remain. A count at or
    // above the number of attempts keeps them all.
    if (count && *count >= 0 && static_cast<size_t>(*count) < ordered.size())
      ordered.erase(ordered.begin(), ordered.end() - *count);
    if (!ordered.empty()) {
      // An even number of attempts takes the lower middle one: for 100 and 110 the index is (2 -
      // 1) / 2 = 0, so 100. All figures thus come from the same attempt and are not averaged.
      const Json& median = *ordered[(ordered.size() - 1) / 2];
      for (const char* key : kMedianKeys)
        if (const Json* value = find(median, key)) result[key] = *value;
    }
    if (count) result["counted"] = static_cast<int64_t>(ordered.size());

    // Taken over all attempts, also the ones dropped above. For 90, 100 and 110 the spread is 110
    // / 90 - 1 = 0.22, and the deviations 10, 0, 10 give a cv of 10 * 1.4826 / 100 = 0.148.
    std::vector<double> ips;
    for (const Json& a : attempts) ips.push_back(ipsOf(a));
    const double med = pyMedian(ips);
    std::vector<double> deviations;
    for (double v : ips) deviations.push_back(std::fabs(v - med));
    const double mad = pyMedian(deviations);
    const auto [lo, hi] = std::minmax_element(ips.begin(), ips.end());
    // No spread can be told from an attempt without a positive ips.
    result["repeat_spread"] = *lo > 0 ? Json(*hi / *lo - 1) : Json(nullptr);
    result["repeat_cv"] = med != 0 ? Json(mad * 1.4826 / med) : Json(nullptr);

    size_t checks = 0;
    bool allPassed = true;
    for (const Json& a : attempts) {
      const Json* check = find(a, "timed_check");
      if (check == nullptr || check->is_null()) continue;
      ++checks;
      // Only the boolean true passed: 1, "yes" or a list from a confused worker did not.
      allPassed = allPassed && check->is_boolean() && check->get<bool>();
    }
    // One failed check fails the step, whatever the first attempt recorded. Attempts without a
    // check do not vote.
    if (checks > 0 && !allPassed) {
      result["timed_check"] = false;
      result["gate_pass"] = false;
      result["gate_pass_strict"] = false;
    }
  }
  Json summaries = Json::array();
  for (const Json& a : attempts) summaries.push_back(summaryOf(a));
  result["attempts"] = std::move(summaries);
  for (const char* key : kRemovedKeys) result.erase(key);
  return result;
}

std::optional<Json> combine(const Step& step, const Json& attempts, int64_t crashed) {
  std::optional<int64_t> count;
  if (step.workload->kind == "peak") {
    const int64_t n = attempts.is_array() ? static_cast<int64_t>(attempts.size()) : 0;
    // Crashed attempts enlarge the count, as if they were the slowest: 3 measured give 2, while 1
    // crashed and 2 measured also give 2, so neither measured one is dropped.
    count = (crashed + n + 1) / 2;
  }
  return combineAttempts(attempts, count);
}

std::optional<Json> combined(const RunState& state, int64_t index) {
  return combine(state.steps.at(index), state.attemptsOf(index),
                 static_cast<int64_t>(state.crashedOf(index).size()));
}

}  // namespace zentrik
