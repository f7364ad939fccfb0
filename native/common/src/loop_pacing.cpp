/*
 * Reads the loop settings from a JSON document and, after each timed run, decides whether the loop
 * ends, goes on or stops. The end conditions come first, so the callback's stop answer counts only
 * while the loop would otherwise continue.
 */
#include "loop_pacing.h"

#include <algorithm>

namespace zk {

LoopConfig read_loop_config(const JsonValue& document) {
  LoopConfig config;
  config.warmup_iters = member_int32(document, "warmup_iters", config.warmup_iters);
  config.min_iters = member_int32(document, "min_iters", config.min_iters);
  config.max_iters = member_int32(document, "max_iters", config.max_iters);
  config.min_seconds = member_number(document, "min_seconds", config.min_seconds);
  return config;
}

LoopPacer::Next LoopPacer::after(int64_t runs, int64_t end_ns) {
  const double elapsed = static_cast<double>(end_ns - start_ns_) / 1e9;
  if (runs >= config_.max_iters || (runs >= config_.min_iters && elapsed >= config_.min_seconds))
    return Next::kEnd;
  if (progress_ == nullptr) return Next::kGoOn;
  const double by_time = config_.min_seconds > 0 ? elapsed / config_.min_seconds : 0;
  const double by_count = static_cast<double>(runs) / static_cast<double>(config_.min_iters);
  // The further of the two fractions is reported: with the default settings, 15 runs in 1 second
  // give max(0.25, 0.5) = 0.5.
  const double fraction = std::min(1.0, std::max(by_time, by_count));
  if (fraction - last_reported_ >= 0.02) {
    last_reported_ = fraction;
    if (progress_(user_, fraction) != 0) return Next::kStop;
  }
  return Next::kGoOn;
}

void LoopPacer::finish() const {
  if (progress_ != nullptr) progress_(user_, 1.0);
}

}  // namespace zk
