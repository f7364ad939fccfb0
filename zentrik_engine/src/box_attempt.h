// One card's side of a box attempt: with several identical cards in a machine, one worker per
// card runs the same variant at the same time, and each card counts only the work it does inside
// one common window of wall-clock time that the application hands out once every card is armed.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "suite/backend.h"
#include "protocol/box.h"
#include "json/json.h"
#include "suite/suite.h"
#include "suite/target.h"

namespace zentrik {

// Called once the warm-up is done: announces that this card is armed and waits for the common
// window. May throw, Stopped included, to end the attempt.
using ArmedCallback = std::function<BoxWindow()>;

// One timed inference on the wall clock: it began at beginUs and ended at endUs (nowUs time).
struct BoxRun {
  int64_t beginUs = 0;
  int64_t endUs = 0;
};

// The number of inferences inside `window`: every run adds the fraction of its duration that
// lies inside [startUs, endUs), so a run that straddles an edge counts in part and a run wholly
// outside counts nothing. Runs of no duration count nothing.
double itersInWindow(const std::vector<BoxRun>& runs, const BoxWindow& window);

// Prepares the workload's inputs on `session`, warms up (at least 3 inferences and at least
// 0.5 s), calls `armed` for the window, waits until 2 ms before its start, then runs inferences
// back to back until one ends at or after the window's end. The result, keys in this order:
// "iters_in_window", "window_s", "ips", "tops" (0.0 for a workload without an operation count),
// "start_lag_ms" (negative when the first timed inference began before the window), "gate_pass"
// (the workload's gate on the last inference's outputs against the workload's own reference;
// null without a reference or without comparable outputs).
// Throws Stopped when `stop` answers true: after each warm-up inference, while waiting for the
// window's start, and after each timed inference that ended before the window's end. Throws
// ArgumentError for a window whose end is not after its start. Load and inference failures pass
// through.
Json boxMeasure(Session& session, const Workload& workload, const ArmedCallback& armed,
                const StopQuery& stop);

// Opens `variant` on `target` with `backend`, runs boxMeasure and closes the session on every
// path.
Json defaultBoxMeasure(Backend& backend, const Target& target, const Workload& workload,
                       const Variant& variant, const ArmedCallback& armed, const StopQuery& stop);

}  // namespace zentrik
