/*
 * Reads the history file into two lists, all entries and those of this build's score version, and
 * offers filters over entries. The store serves its lists from memory until the next reload, while
 * hasOtherVersionRuns reads the file on each call.
 */
#include "state/history/history_store.h"

#include <cmath>
#include <cstddef>

#include "run/history.h"
#include "run/versions.h"
#include "state/host/app_container.h"

namespace zentrik {

HistoryStore& AppContainer::history() {
  return holder<HistoryStore>();
}

namespace {

// How many scored runs the trend shows at most.
constexpr size_t kScoredRuns = 24;

// An entry without a score_version counts as one of another version.
bool ofThisScoreVersion(const Json& entry) {
  const Json* version = find(entry, "score_version");
  return version != nullptr && *version == kScoreVersion;
}

}  // namespace

HistoryStore::HistoryStore(AppContainer& app) : dataDir_(app.appEnv().dataDir) {
  reload();
}

const Json& HistoryStore::reload() {
  const Json all = loadHistory(dataDir_);
  Json current = Json::array();
  for (const Json& entry : all)
    if (ofThisScoreVersion(entry)) current.push_back(entry);
  allRuns_.set(all);
  state_.set(std::move(current));
  return state_.get();
}

bool isNum(const Json& value) {
  return isNumber(value) && std::isfinite(asDouble(value));
}

Json scoredRuns(const Json& entries) {
  Json scored = Json::array();
  for (const Json& entry : entries) {
    const Json* score = find(entry, "score");
    if (score != nullptr && isNum(*score)) scored.push_back(entry);
  }
  // Cut after filtering, so unscored runs take no place: of 30 scored entries the first 6 go.
  if (scored.size() > kScoredRuns)
    scored.erase(scored.begin(), scored.end() - static_cast<std::ptrdiff_t>(kScoredRuns));
  return scored;
}

bool hasOtherVersionRuns(const std::string& dataDir) {
  for (const Json& entry : loadHistory(dataDir)) {
    const Json* comparable = find(entry, "comparable");
    if (!ofThisScoreVersion(entry) && comparable != nullptr && *comparable == true) return true;
  }
  return false;
}

}  // namespace zentrik
