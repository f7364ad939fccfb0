#include "state/run/run_controller.h"

#include <cmath>
#include <cstdint>

#include "base/clock.h"
#include "state/host/app_container.h"

namespace zentrik {

namespace {

// Clock readings are compared in whole microseconds, so that a press exactly 0.6 s after the
// start or exactly at the arm deadline is decided by the times, not by the rounding of a
// subtraction of two large readings (100.6 - 100.0 is below 0.6 in binary).
int64_t micros(double seconds) {
  return std::llround(seconds * 1e6);
}

}  // namespace

bool isActive(RunPhase phase) {
  return phase == RunPhase::running || phase == RunPhase::stopping;
}

RunLifecycle RunLifecycle::copyWith(double nextArmUntil, std::optional<RunPhase> nextPhase,
                                    std::optional<bool> nextArmedByKey) const {
  return {nextPhase.value_or(phase), startedAt, nextArmUntil, nextArmedByKey.value_or(armedByKey)};
}

RunController& AppContainer::runController() {
  return holder<RunController>();
}

RunController::RunController(AppContainer&)
    : RunController([] { return static_cast<double>(wallMicros()) / 1e6; }) {}

RunController::RunController(AppContainer&, Clock clock) : RunController(std::move(clock)) {}

RunController::RunController(Clock clock) : clock_(std::move(clock)) {}

PressOutcome RunController::press(bool viaKey) {
  const double t = now();
  if (saving_) return PressOutcome::ignored;
  const RunLifecycle& current = state();
  if (isActive(current.phase)) {
    if (current.phase == RunPhase::stopping || inStopGrace(t)) return PressOutcome::ignored;
    if (micros(t) < micros(current.armUntil)) {
      requestStop();
      return PressOutcome::stopRequested;
    }
    set(current.copyWith(t + kArmSeconds, std::nullopt, viaKey));
    return PressOutcome::armed;
  }
  if (blocker_ && blocker_()) return PressOutcome::ignored;
  set({RunPhase::running, t, 0, false});
  if (!onStart_ || onStart_()) return PressOutcome::started;
  set({RunPhase::failed, std::nullopt, 0, false});
  return PressOutcome::ignored;
}

PressOutcome RunController::escape() {
  if (!isActive(state().phase)) return PressOutcome::ignored;
  return press(true);
}

void RunController::requestStop() {
  if (state().phase != RunPhase::running) return;
  set(state().copyWith(0, RunPhase::stopping));
}

bool RunController::inStopGrace(double t) const {
  const RunLifecycle& current = state();
  return isActive(current.phase) && current.startedAt &&
         micros(t) - micros(*current.startedAt) < micros(kStopGraceSeconds);
}

void RunController::finish(RunPhase phase) {
  set({phase, std::nullopt, 0, false});
}

StopQuery RunController::stopQuery() const {
  return [stopping = stopping_] { return stopping->load(std::memory_order_relaxed); };
}

void RunController::set(RunLifecycle next) {
  // The mirror changes before the watchers hear of the new phase, so whatever they start
  // already sees it.
  stopping_->store(next.phase == RunPhase::stopping, std::memory_order_relaxed);
  state_.set(std::move(next));
}

}  // namespace zentrik
