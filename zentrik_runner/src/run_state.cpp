/*
 * Seeds a run's journal with its step keys and reads the per-step lists back, giving an empty list
 * for a step without one.
 */
#include "run_state.h"

#include <utility>

namespace zentrik {
namespace {

Json keysOf(const std::vector<Step>& steps) {
  Json keys = Json::array();
  for (const Step& step : steps) keys.push_back(step.key());
  return keys;
}

// The shared static array keeps the returned reference valid after the call; a stored value that
// is not a list also reads as empty.
const Json& listAt(const std::map<int64_t, Json>& lists, int64_t step) {
  static const Json empty = Json::array();
  const auto it = lists.find(step);
  return it != lists.end() && it->second.is_array() ? it->second : empty;
}

}  // namespace

// Relies on `steps` being declared before `journal`: keysOf reads the member, because `planned` is
// already moved from by then.
RunState::RunState(const RunConfig& config, std::vector<Step> planned, double started)
    : steps(std::move(planned)), journal(config.toJson(), keysOf(steps), started) {}

const Json& RunState::attemptsOf(int64_t step) const { return listAt(journal.attempts, step); }

const Json& RunState::crashedOf(int64_t step) const { return listAt(journal.crashed, step); }

}  // namespace zentrik
