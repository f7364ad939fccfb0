// One measurement attempt of one variant of a workload on one target: load the session, run a
// cold inference and the warm-up, hand the timed loop to the session, summarise the latencies,
// derive throughput figures, check and evaluate the outputs, judge the accuracy gates, run the
// probes the settings ask for, and return one flat map of statistics.
#pragma once

#include <array>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "suite/backend.h"
#include "json/json.h"
#include "measure/measure_config.h"
#include "arrays/ndarray.h"
#include "suite/suite.h"
#include "suite/target.h"

namespace zentrik {

// Seconds since this thread first asked, on the monotonic clock. Every duration the harness and
// its probes report is a difference of two readings.
double harnessNow();

// Throws Stopped when a stop query is given and answers true.
void checkStop(const StopQuery& stop);

// Owns a loaded session and closes it when it goes away; a failure to close is ignored.
class SessionCloser {
 public:
  SessionCloser() = default;
  explicit SessionCloser(std::unique_ptr<Session> session) : session_(std::move(session)) {}
  SessionCloser(const SessionCloser&) = delete;
  SessionCloser& operator=(const SessionCloser&) = delete;
  ~SessionCloser() { close(); }

  void reset(std::unique_ptr<Session> session) {
    close();
    session_ = std::move(session);
  }
  Session& operator*() const { return *session_; }
  Session* operator->() const { return session_.get(); }
  explicit operator bool() const { return session_ != nullptr; }
  // Closes and releases the session now; does nothing without one.
  void close() noexcept;

 private:
  std::unique_ptr<Session> session_;
};

// What a caller of measure may pass besides the attempt itself.
struct MeasureOptions {
  // Receives the timed loop's progress fraction.
  ProgressCallback progress;
  // Receives, once, a copy of the statistics known before the check-and-evaluation pass.
  std::function<void(const Json&)> partial;
  StopQuery stopCheck;
  // Outputs to judge the cold run against in place of the workload's own reference.
  std::optional<ArrayMap> reference;
  // The variant the deep probes load on the rival target.
  std::optional<Variant> rivalVariant;
};

// The outcome of an attempt. `stats` is one of three shapes: the full statistics, {"load_s",
// "prepared": true} for a prepare-only attempt, or {"error": text}. `rawOutput` holds the cold
// run's outputs for a completed attempt with evaluation on; none otherwise.
struct Measurement {
  Json stats;
  std::optional<ArrayMap> rawOutput;
};

// The iterations of the timed loop whose outputs are kept for the timed check.
inline constexpr std::array<int64_t, 4> kTimedCheckIterations = {8, 17, 26, 29};

// Runs one attempt. Statistics keys, in this order: the latency summary of the timed loop,
// "burst_ms", "drift", "load_s", "cold_ms", "placement", "timer", "py_ips" (null), "gflops",
// "tops", "tokens_per_s", "weight_mb", "gbps", "intensity", "fidelity_db", "fidelity_top1",
// "fidelity_cos", "fidelity_task", "eval", "gate_pass", "gate_pass_strict", "gate_margin",
// "timed_check", "math_mode" (only on a precision mismatch), "probe_ips" (only when probes ran),
// the 19 probe keys, "warmup_s", "loop_s", "check_s", "eval_s", "placement_s", "probe_s",
// "attempt_s". Every failure but a stop becomes {"error": describeError text}; Stopped passes
// through. The session is closed on every path.
Measurement measure(Backend& backend, const Target& target, const Workload& workload,
                    const Variant& variant, const MeasureConfig& config,
                    const MeasureOptions& options = {});

}  // namespace zentrik
