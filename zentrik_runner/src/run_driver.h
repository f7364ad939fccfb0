// The run driver: turns one run configuration into the measured state of a run. It discovers the
// backends and targets, plans the steps, verifies the pack on a background thread, compiles the
// engines that a backend builds ahead, and runs pass after pass of attempts through the run's
// process executor, applying the attempt rules and reporting every step through run events.
// Completion (scores, box stage, record) takes the state it returns.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "arrays/ndarray.h"
#include "executor.h"
#include "json/json.h"
#include "planner.h"
#include "process_executor.h"
#include "run/events.h"
#include "run/run_config.h"
#include "run/run_time.h"
#include "run/time_stamps.h"
#include "run_state.h"
#include "suite/backend.h"
#include "suite/suite.h"

namespace zentrik {

// Receives every run event, on the runner's thread, in the order the runner makes them.
using EventCallback = std::function<void(const EngineEventPtr&)>;

// Makes a new box executor for the same worker program and data folder; it starts no process
// until its first job.
using ExtraExecutorFactory = std::function<std::unique_ptr<BoxExecutor>()>;

// What the application hands the runner for one run; the runner does not change it.
struct RunContext {
  Suite suite;
  std::vector<std::shared_ptr<Backend>> backends;
  Json system = Json::object();  // the run's system facts; "os" and "os_version" are read
  std::string machineId;
  // Runs every prepare job and attempt, and card 1 of each box group; the runner closes it.
  std::shared_ptr<ProcessExecutor> executor;
  Json npuSpec = nullptr;              // the marketed NPU figure {"tops", "act", "source"}, or null
  ExtraExecutorFactory extraExecutor;  // may be empty: then no box group is measured
  // The least time between the starts of two attempts of one step (and of one box group).
  double spacingSeconds = 10.0;
};

// What one job gave: its stats, its error text, or that a stop ended it.
struct MeasureOutcome {
  std::optional<Json> stats;
  std::optional<std::string> error;
  bool stopped = false;
  std::optional<ArrayMap> rawOutput;  // the worker's kept outputs, beside the stats
};

// The outcome of an attempt as the run sees it: a "done" without "ips" but with an "error" text
// is that error; a crash after partial stats keeps them with "error" = "accuracy check <why>".
MeasureOutcome measureOutcome(const AttemptResult& result);

// The monotonic clock of a run, started right after the plan event.
class Stopwatch {
 public:
  Stopwatch() : start_(std::chrono::steady_clock::now()) {}
  double seconds() const {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
  }

 private:
  std::chrono::steady_clock::time_point start_;
};

// The state of a run after its passes, as completion needs it.
struct PassesResult {
  Discovery discovery;
  RunState state;
  RunTiming timing;
  WallTime started;
  Stopwatch stopwatch;
  Json verification;
  bool stopped = false;
};

// Runs discovery, planning, the missing-files check (MissingComponents, thrown before the plan
// event when a pack loaded with the slim policy lacks files the steps read), the pack verification,
// the prepare pass and the passes, blocking on the caller's thread and calling `onEvent` there.
// `shouldStop` is asked before every job and at least every 0.25 s while the run waits between
// attempts; it must answer at once on any thread. An exception while the prepare pass or the passes
// run closes the executor and goes on to the caller unchanged; one before (planning, verification)
// leaves the executor unstarted.
PassesResult runPasses(const RunConfig& config, const RunContext& ctx, const EventCallback& onEvent,
                       const StopQuery& shouldStop);

}  // namespace zentrik
