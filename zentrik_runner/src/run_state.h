// The bookkeeping of one run in progress that the attempt rules, the combining and the entries
// read: the planned steps, the per-step maps of the run journal, the start of each step's latest
// attempt and the time slept between attempts. The run driver owns one for the length of a run.
#pragma once

#include <cstdint>
#include <map>
#include <vector>

#include "json/json.h"
#include "run/journal.h"
#include "run/run_config.h"
#include "run/step.h"

namespace zentrik {

struct RunState {
  // A journal over `config` and the steps' key maps, started at `started` (seconds since the
  // Unix epoch), with every map empty and pass 0.
  RunState(const RunConfig& config, std::vector<Step> steps, double started);

  std::vector<Step> steps;
  // attempts (measured stats per step), tried, errors, skipped, settled, crashed, pass, in flight.
  RunJournal journal;
  // Per step: the stopwatch seconds at which its latest attempt started.
  std::map<int64_t, double> starts;
  // Seconds slept in spacing waits.
  double idleSeconds = 0;

  // The step's measured attempts (a list, empty when there are none).
  const Json& attemptsOf(int64_t step) const;
  // The step's crashed attempts, {"attempt", "why"} maps (a list, empty when there are none).
  const Json& crashedOf(int64_t step) const;
};

}  // namespace zentrik
