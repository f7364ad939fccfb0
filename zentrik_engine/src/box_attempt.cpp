#include "box_attempt.h"

#include <algorithm>
#include <chrono>
#include <optional>
#include <thread>

#include "base/errors.h"
#include "measure/fidelity.h"
#include "measure/gates.h"
#include "measure/harness.h"

namespace zentrik {

namespace {

constexpr int64_t kWarmupMinRuns = 3;
constexpr int64_t kWarmupMinUs = 500000;
// How long before the window's start a card stops waiting, so that its first timed inference
// overlaps the start.
constexpr int64_t kLeadUs = 2000;
// A window may end at most this long after the moment it arrives; no window starts before 1970.
constexpr int64_t kLatestWindowUs = int64_t{86400} * 1000000;

void stopIfAsked(const StopQuery& stop) {
  if (stop && stop()) throw Stopped();
}

}  // namespace

double itersInWindow(const std::vector<BoxRun>& runs, const BoxWindow& window) {
  double iters = 0;
  for (const BoxRun& run : runs) {
    if (run.beginUs >= run.endUs) continue;
    const int64_t lo = std::max(run.beginUs, window.startUs);
    const int64_t hi = std::min(run.endUs, window.endUs);
    // In doubles, which hold every difference of wall-clock microseconds exactly and cannot
    // overflow for the extreme values of a caller's runs.
    if (lo < hi)
      iters += (static_cast<double>(hi) - static_cast<double>(lo)) /
               (static_cast<double>(run.endUs) - static_cast<double>(run.beginUs));
  }
  return iters;
}

Json boxMeasure(Session& session, const Workload& workload, const ArmedCallback& armed,
                const StopQuery& stop) {
  const ArrayMap inputs = session.prepare(workload.inputs());

  const int64_t warmupStart = nowUs();
  for (int64_t runs = 0; runs < kWarmupMinRuns || nowUs() < warmupStart + kWarmupMinUs; ++runs) {
    session.predict(inputs);
    stopIfAsked(stop);
  }

  const BoxWindow window = armed();
  const std::string stated =
      "[" + std::to_string(window.startUs) + ", " + std::to_string(window.endUs) + ")";
  if (window.endUs <= window.startUs)
    throw ArgumentError("the measurement window " + stated + " is empty");
  // Within these bounds every sum and difference below stays far inside 64 bits.
  if (window.startUs < 0 || window.endUs > nowUs() + kLatestWindowUs)
    throw ArgumentError("the measurement window " + stated +
                        " does not lie between 1970 and a day from now");
  while (nowUs() < window.startUs - kLeadUs) {
    stopIfAsked(stop);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }

  std::vector<BoxRun> runs;
  ArrayMap last;
  for (;;) {
    const int64_t b = nowUs();
    last = session.predict(inputs);
    const int64_t c = nowUs();
    runs.push_back({b, c});
    if (c >= window.endUs) break;
    stopIfAsked(stop);
  }

  const double iters = itersInWindow(runs, window);
  const double windowS = static_cast<double>(window.endUs - window.startUs) / 1e6;
  std::optional<bool> gatePass;
  if (const ArrayMap* reference = workload.reference())
    gatePass = passesGate(outputFidelity(*reference, last, workload.outputKind), workload.gate);

  Json result = Json::object();
  result["iters_in_window"] = iters;
  result["window_s"] = windowS;
  result["ips"] = iters / windowS;
  result["tops"] = workload.flops.value_or(0.0) * iters / windowS / 1e12;
  result["start_lag_ms"] = static_cast<double>(runs.front().beginUs - window.startUs) / 1000;
  result["gate_pass"] = gatePass ? Json(*gatePass) : Json(nullptr);
  return result;
}

Json defaultBoxMeasure(Backend& backend, const Target& target, const Workload& workload,
                       const Variant& variant, const ArmedCallback& armed, const StopQuery& stop) {
  SessionCloser session(backend.load(variant, target));
  return boxMeasure(*session, workload, armed, stop);
}

}  // namespace zentrik
