// The runner's in-memory bookkeeping of a run in progress, and the journal file that older
// versions left behind. No journal file is ever written or read: a run is never resumed, and the
// application only deletes <data>/run_in_progress.json.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>

#include "json/json.h"

namespace zentrik {

struct RunJournal {
  RunJournal(Json config, Json steps, double started)
      : config(std::move(config)), steps(std::move(steps)), started(started) {}

  Json config;     // the run configuration's map
  Json steps;      // the key map of every planned step, in plan order
  double started;  // seconds since the Unix epoch
  // Per step, keyed by the step's index in the plan.
  std::map<int64_t, Json> attempts;                     // list of attempt result maps
  std::map<int64_t, int64_t> tried;                     // attempts made
  std::map<int64_t, std::string> errors;                // failure text
  std::map<int64_t, std::string> skipped;               // why the step was skipped
  std::map<int64_t, std::string> settled;               // why the step needs no more attempts
  std::map<int64_t, Json> crashed;                      // list of {"attempt": n, "why": text}
  int64_t pass = 0;                                     // the pass under way; 0 before the first
  std::optional<std::pair<int64_t, int64_t>> inFlight;  // (step index, attempt number)
};

// The journal file of a data folder.
class JournalStore {
 public:
  explicit JournalStore(const std::string& dataDir);
  const std::string& path() const { return path_; }
  // Deletes the file when it exists; throws FileSystemError when it cannot.
  void clear() const;

 private:
  std::string path_;
};

}  // namespace zentrik
