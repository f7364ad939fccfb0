// The application's read side of the run history (<data>/history_v2.json): the entries of this
// build's score version, which the trend strip and the home model read and the run session
// reloads after each saved run, and every entry of every score version. Loaded when the store is
// first used and again at every reload; the file is never watched. UI thread only, with
// synchronous reads (the file holds at most 200 entries).
#pragma once

#include <string>

#include "json/json.h"
#include "state/base/observable.h"

namespace zentrik {

class AppContainer;

class HistoryStore {
 public:
  explicit HistoryStore(AppContainer& app);

  // The entries whose score_version is this build's, oldest first; an empty list when the
  // history cannot be read.
  const Json& get() const { return state_.get(); }
  Observable<Json>& state() { return state_; }

  // Every entry of the history file in file order, replaced together with the state (first, so
  // that a watcher of the state reads the list of the same load).
  Observable<Json>& allRuns() { return allRuns_; }

  // Loads the history again, replaces both lists and returns the new state.
  const Json& reload();

 private:
  std::string dataDir_;
  Observable<Json> state_;
  Observable<Json> allRuns_;
};

// The entries whose "score" is a finite number, in their order, cut to the last (newest) 24.
Json scoredRuns(const Json& entries);

// True for a finite number (a truth value is not a number).
bool isNum(const Json& value);

// Whether the history holds a comparable run (comparable exactly true) of another score version;
// false when it cannot be read.
bool hasOtherVersionRuns(const std::string& dataDir);

}  // namespace zentrik
