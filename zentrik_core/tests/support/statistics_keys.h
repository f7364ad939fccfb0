// The keys of a measurement's statistics map in their order, shared by the tests that check it.
#pragma once

#include <string>
#include <vector>

#include "json/json.h"

namespace zentrik::testing {

// The keys of a map in its order.
inline std::vector<std::string> keysOf(const Json& map) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : map.items()) keys.push_back(key);
  return keys;
}

// The nineteen probe keys, in their order.
inline const std::vector<std::string>& probeKeys() {
  static const std::vector<std::string> keys = {
      "parallel_x",   "par_ips",       "parallel4_x", "batch_x",  "batch_ips",
      "dispatch_ms",  "wake_ms",       "wake_x",      "wake2_x",  "wake_curve",
      "gate_s",       "contention_x",  "contended_ips", "rival_ips", "hetero_x",
      "auto_x",       "auto_ips",      "reload_s",    "cache_x"};
  return keys;
}

// The keys of a completed measurement: "math_mode" only on a precision mismatch, "probe_ips" only
// when probes ran.
inline std::vector<std::string> statisticsKeys(bool mathMode, bool probeIps) {
  std::vector<std::string> keys = {
      "iterations",   "avg_ms",        "std_ms",        "median_ms",     "p95_ms",
      "p99_ms",       "best_ms",       "ips",           "sustain_pct",   "lat_hist",
      "hist_lo",      "hist_hi",       "timeline_ms",   "burst_ms",      "drift",
      "load_s",       "cold_ms",       "placement",     "timer",         "py_ips",
      "gflops",       "tops",          "tokens_per_s",  "weight_mb",     "gbps",
      "intensity",    "fidelity_db",   "fidelity_top1", "fidelity_cos",  "fidelity_task",
      "eval",         "gate_pass",     "gate_pass_strict", "gate_margin", "timed_check"};
  if (mathMode) keys.push_back("math_mode");
  if (probeIps) keys.push_back("probe_ips");
  keys.insert(keys.end(), probeKeys().begin(), probeKeys().end());
  for (const char* k :
       {"warmup_s", "loop_s", "check_s", "eval_s", "placement_s", "probe_s", "attempt_s"})
    keys.push_back(k);
  return keys;
}

}  // namespace zentrik::testing
