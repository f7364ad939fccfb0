// The latency summary made of the NumPy calls it stands for, as Python source for the oracle
// interpreter. The latency tests and the latency benchmark both compare against this one
// definition. The script that includes it imports numpy as np first.
#pragma once

namespace zentrik::testing {

// Defines latency_summary(a) for a float64 array of iteration times in seconds. It returns
// (scalars, hist, lo, hi, timeline): the eight figures avg_ms, std_ms, median_ms, p95_ms, p99_ms,
// best_ms, ips and sustain_pct; the 24 histogram fractions; the histogram range; and the timeline,
// None below four times.
inline constexpr const char* kLatencySummaryPython = R"PY(
def latency_summary(a):
    ms = a * 1000.0
    n = len(a)
    mean = np.mean(a)
    k = max(n // 3, 1)
    first = np.mean(a[:k])
    last = np.mean(a[-k:])
    lo = float(np.min(ms))
    p99 = float(np.percentile(ms, 99))
    hi = p99
    if not lo < hi:
        hi = lo + max(0.01 * lo, 0.001)
    counts, _ = np.histogram(np.clip(ms, lo, hi), bins=24, range=(lo, hi))
    peak = int(counts.max()) or 1
    timeline = None
    if n >= 4:
        timeline = [round(float(np.mean(part)), 4) for part in np.array_split(ms, min(n, 40))]
    scalars = [mean * 1000, np.std(a) * 1000, np.median(ms), np.percentile(ms, 95), p99, lo,
               1 / mean, first / last * 100 if last > 0 else 100.0]
    hist = [round(float(c / peak), 3) for c in counts]
    return scalars, hist, lo, hi, timeline
)PY";

}  // namespace zentrik::testing
