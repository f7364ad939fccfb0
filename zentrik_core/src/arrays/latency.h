// The latency summary of one measurement: the figures computed from the per-iteration times of a
// timed loop, equal to what NumPy gives for the same list, and the burst and drift figures the
// harness adds to it.
#pragma once

#include <span>

#include "json/json.h"

namespace zentrik {

// The summary of iteration times in seconds (at least one), keys in this order: "iterations",
// "avg_ms", "std_ms", "median_ms", "p95_ms", "p99_ms", "best_ms", "ips", "sustain_pct",
// "lat_hist" (24 bins of the times clipped to [hist_lo, hist_hi], each relative to the tallest
// and rounded to 3 decimals), "hist_lo", "hist_hi", "timeline_ms" (the means of up to 40
// consecutive parts rounded to 4 decimals, null for fewer than 4 times). Throws
// std::out_of_range for an empty list.
Json latencyStats(std::span<const double> times);

// How fast the first moments of a run went and how far the slowest later stretch strayed.
struct BurstDrift {
  double burstMs;  // median of the times that started within the first 0.4 s, in ms
  double drift;    // slowest median of the 0.25 s windows over the overall median, or 1.0
};

// The burst and drift figures of iteration times in seconds; burstMs is NaN for an empty list.
BurstDrift burstAndDrift(std::span<const double> times);

}  // namespace zentrik
