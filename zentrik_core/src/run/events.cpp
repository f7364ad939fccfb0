/*
 * Builds the map form of events: the shared toJson asks the concrete event for its type and
 * payload and merges the two into one flat map.
 */
#include "run/events.h"

namespace zentrik {
namespace {

Json member(const char* key, const Json& value) {
  Json out = Json::object();
  out[key] = value;
  return out;
}

}  // namespace

Json EngineEvent::toJson() const {
  Json out = Json::object();
  out["event"] = type();
  Json fields = payload();
  // Moving the values is fine because payload returns a fresh map; a payload key called "event"
  // would replace the type.
  for (auto& [key, value] : fields.items()) out[key] = std::move(value);
  return out;
}

Json PlanEvent::payload() const {
  return member("steps", steps);
}

Json StepEvent::payload() const {
  Json out = Json::object();
  out["index"] = index;
  out["step"] = step;
  return out;
}

Json ProgressEvent::payload() const {
  return member("fraction", fraction);
}

Json EntryEvent::payload() const {
  return member("entry", entry);
}

Json LogEvent::payload() const {
  return member("message", message);
}

Json DoneEvent::payload() const {
  return member("record", record);
}

}  // namespace zentrik
