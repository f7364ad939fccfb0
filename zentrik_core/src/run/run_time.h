// Where a run's wall-clock time went: per engine (each target of each backend) and per phase of
// an attempt, plus run-level phases (pack check, engine preparation, spacing between attempts)
// and the remainder (set-up and scoring). RunTiming collects the numbers while the runner works
// and writes the record's "timing"; runTimeView reads it back with labels for the report.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "json/json.h"

namespace zentrik {

class RunTiming {
 public:
  // Run-level phases in the order the runner measures them ("verify_s", "prepare_s",
  // "idle_s"), seconds as numbers; the runner writes them directly.
  Json runPhases = Json::object();

  // Books one attempt of `engine` (a target id): one more attempt, the phase times that `stats`
  // (null for none) holds as numbers, and the rest of `seconds`, never below 0, as "other_s".
  void attempt(const std::string& engine, const Json& stats, double seconds);

  // The timing map: "wall_s", "verify_s", "by_engine" and "by_phase" (the attempt phases,
  // "other_s", the run-level phases and "setup_s", the time no phase accounts for), every
  // figure rounded to 3 decimals as Python rounds.
  Json toJson(double wallSeconds) const;

 private:
  Json engines_ = Json::object();
};

struct EngineTime {
  std::string engine;
  int64_t attempts = 0;
  double seconds = 0;  // the sum of the engine's "_s" values
  double loadSeconds = 0;
};

struct RunTimeView {
  double wallSeconds = 0;
  double verifySeconds = 0;
  std::vector<EngineTime> engines;
  // (label, seconds): the known phases in display order, then any other phase under its key.
  std::vector<std::pair<std::string, double>> phases;
};

// The view of a record's "timing", or none when the record has no timing or an empty one.
std::optional<RunTimeView> runTimeView(const Json& record);

}  // namespace zentrik
