// What one press of the run control means: start a run, arm the stop, request the stop, or
// nothing. A run is stopped by two presses: the first arms the stop for 2.5 s, the second inside
// that window requests it. Presses within 0.6 s of the start and while a finished run is being
// saved are ignored; from a phase without a run, a press is refused while the blocker says so.
// The controller knows nothing of runs: the run session installs the start and the blocker.
// Everything here runs on the UI thread, except the stop query, which answers on any thread.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "state/base/observable.h"
#include "suite/backend.h"

namespace zentrik {

class AppContainer;

enum class RunPhase { idle, running, stopping, stopped, complete, failed };

// True for the phases of a run in progress: running and stopping.
bool isActive(RunPhase phase);

enum class PressOutcome { started, armed, stopRequested, ignored };

// The run button's state; every change replaces the whole value.
struct RunLifecycle {
  RunPhase phase = RunPhase::idle;
  std::optional<double> startedAt;  // seconds on the controller's clock
  double armUntil = 0;              // a second press before this time stops; 0 when not armed
  bool armedByKey = false;          // the arming press came from a key

  // A copy with armUntil set, phase and armedByKey replaced when given, startedAt kept.
  RunLifecycle copyWith(double armUntil, std::optional<RunPhase> phase = std::nullopt,
                        std::optional<bool> armedByKey = std::nullopt) const;
  bool operator==(const RunLifecycle&) const = default;
};

class RunController {
 public:
  // Seconds as a real number; the default is the wall clock (wallMicros() / 1e6).
  using Clock = std::function<double()>;

  static constexpr double kArmSeconds = 2.5;
  static constexpr double kStopGraceSeconds = 0.6;

  // The container's controller, on the wall clock.
  explicit RunController(AppContainer& container);
  // The container's controller on `clock` (AppContainer::make).
  RunController(AppContainer& container, Clock clock);
  explicit RunController(Clock clock);
  RunController(const RunController&) = delete;
  RunController& operator=(const RunController&) = delete;

  const RunLifecycle& state() const { return state_.get(); }
  [[nodiscard]] Subscription watch(std::function<void(const RunLifecycle&)> fn) {
    return state_.watch(std::move(fn));
  }
  template <class Projection, class Fn>
  [[nodiscard]] Subscription select(Projection projection, Fn fn) {
    return state_.select(std::move(projection), std::move(fn));
  }

  // Starts a run; true when it started. Runs synchronously inside press.
  void setOnStart(std::function<bool()> onStart) { onStart_ = std::move(onStart); }
  // True when a press from a phase without a run must be refused.
  void setBlocker(std::function<bool()> blocker) { blocker_ = std::move(blocker); }
  // True while a finished run is being saved: every press is ignored then.
  void setSaving(bool saving) { saving_ = saving; }
  bool saving() const { return saving_; }

  double now() const { return clock_(); }
  PressOutcome press(bool viaKey = false);
  // A key press while a run is in progress; ignored otherwise (it never starts a run).
  PressOutcome escape();
  // From running: stopping, disarmed. Nothing in any other phase.
  void requestStop();
  // True while a run is in progress and less than 0.6 s has passed since its start at time t.
  bool inStopGrace(double t) const;
  // Ends the run in `phase` (stopped, complete or failed): no start time, not armed.
  void finish(RunPhase phase);

  // True while the phase is stopping. Reads an atomic: safe on any thread.
  bool stopRequested() const { return stopping_->load(std::memory_order_relaxed); }
  // The stop query handed to the engine host: stopRequested() that stays valid on any thread,
  // also after the controller is gone.
  StopQuery stopQuery() const;

 private:
  void set(RunLifecycle next);

  Clock clock_;
  Observable<RunLifecycle> state_;
  std::function<bool()> onStart_;
  std::function<bool()> blocker_;
  bool saving_ = false;
  std::shared_ptr<std::atomic<bool>> stopping_ = std::make_shared<std::atomic<bool>>(false);
};

}  // namespace zentrik
