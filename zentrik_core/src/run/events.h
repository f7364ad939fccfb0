// What a run tells the application while it goes on: the plan, the step that starts, progress,
// each result entry as it lands, notes, and the finished record. Events are immutable values,
// delivered in order by a direct call; each turns itself into a map {"event": type, ...payload}.
#pragma once

#include <memory>
#include <string>

#include "json/json.h"

namespace zentrik {

class EngineEvent {
 public:
  virtual ~EngineEvent() = default;
  virtual const char* type() const = 0;
  // A new map of the event's fields.
  virtual Json payload() const = 0;
  // "event" with the type first, then the payload's keys.
  Json toJson() const;
};

using EngineEventPtr = std::shared_ptr<const EngineEvent>;

// Every planned step, in plan order, each in its map form.
class PlanEvent final : public EngineEvent {
 public:
  explicit PlanEvent(Json steps) : steps(std::move(steps)) {}
  const char* type() const override { return "plan"; }
  Json payload() const override;
  const Json steps;
};

// The step that starts: its position in the plan (-1 for a step of the box stage) and its map.
class StepEvent final : public EngineEvent {
 public:
  StepEvent(int64_t index, Json step) : index(index), step(std::move(step)) {}
  const char* type() const override { return "step"; }
  Json payload() const override;
  const int64_t index;
  const Json step;
};

// The share of the run's work done, 0 to 1.
class ProgressEvent final : public EngineEvent {
 public:
  explicit ProgressEvent(double fraction) : fraction(fraction) {}
  const char* type() const override { return "progress"; }
  Json payload() const override;
  const double fraction;
};

// One result entry, provisional after an attempt or final once the step settles.
class EntryEvent final : public EngineEvent {
 public:
  explicit EntryEvent(Json entry) : entry(std::move(entry)) {}
  const char* type() const override { return "entry"; }
  Json payload() const override;
  const Json entry;
};

// A note for the log.
class LogEvent final : public EngineEvent {
 public:
  explicit LogEvent(std::string message) : message(std::move(message)) {}
  const char* type() const override { return "log"; }
  Json payload() const override;
  const std::string message;
};

// The finished result record, which is also what the run returns.
class DoneEvent final : public EngineEvent {
 public:
  explicit DoneEvent(Json record) : record(std::move(record)) {}
  const char* type() const override { return "done"; }
  Json payload() const override;
  const Json record;
};

}  // namespace zentrik
