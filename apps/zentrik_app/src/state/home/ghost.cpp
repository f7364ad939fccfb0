#include "state/home/ghost.h"

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <utility>
#include <vector>

#include "json/pyformat.h"
#include "run/results.h"
#include "state/base/json_reads.h"
#include "state/history/history_store.h"
#include "state/home/home_helpers.h"
#include "suite/engines.h"

namespace zentrik {

namespace {

namespace fs = std::filesystem;

// The last record files read, oldest first.
class RecordCache {
 public:
  static constexpr size_t kSize = 4;

  // The record at `path`: the cached one when the file's modification time is unchanged, else
  // read again (an unreadable file reads as an empty map and is cached all the same, so an
  // unreadable newest record gives no ghost rather than an older run's). None when the file
  // does not exist or its time cannot be read.
  // Whether get would give a record: the file exists and its time can be read.
  bool has(const std::string& path) const {
    std::error_code error;
    if (!fs::exists(path, error) || error) return false;
    [[maybe_unused]] const fs::file_time_type modified = fs::last_write_time(path, error);
    return !error;
  }

  std::optional<Json> get(const std::string& path) {
    std::error_code error;
    if (!fs::exists(path, error) || error) return std::nullopt;
    const fs::file_time_type modified = fs::last_write_time(path, error);
    if (error) return std::nullopt;
    {
      std::lock_guard lock(mutex_);
      for (const Cached& cached : entries_)
        if (cached.path == path && cached.modified == modified) return cached.record;
    }
    Json record = Json::object();
    try {
      record = loadRecord(path);
    } catch (const std::exception&) {
    }
    std::lock_guard lock(mutex_);
    for (Cached& cached : entries_) {
      if (cached.path == path) {
        cached = {path, modified, record};
        return record;
      }
    }
    if (entries_.size() >= kSize) entries_.erase(entries_.begin());
    entries_.push_back({path, modified, record});
    return record;
  }

 private:
  struct Cached {
    std::string path;
    fs::file_time_type modified;
    Json record;
  };
  std::mutex mutex_;
  std::vector<Cached> entries_;
};

RecordCache& recordCache() {
  static RecordCache cache;
  return cache;
}

// The best TOPS per bar of a record's entries.
InsertionMap<BarKey, double> barTops(const Json& record) {
  InsertionMap<BarKey, double> tops;
  const Json* entries = find(record, "entries");
  if (entries == nullptr || !entries->is_array()) return tops;
  const UnitsByTarget units = unitByTarget(record, true);
  for (const Json& entry : *entries) {
    if (!entry.is_object()) continue;
    const Json* stats = mapMember(entry, "stats");
    const Json* value = stats != nullptr ? find(*stats, "tops") : nullptr;
    if (value == nullptr || !isNum(*value) || !(asDouble(*value) > 0)) continue;

    std::optional<std::string> unit;
    const std::string* target = textMember(entry, "target");
    const Unit* found = target != nullptr ? findUnit(units, *target) : nullptr;
    if (found != nullptr) {
      unit = found->id;
    } else if (const std::string* role = textMember(entry, "role");
               role != nullptr && (*role == "cpu" || *role == "gpu" || *role == "npu")) {
      unit = *role;
    }
    const std::string* workload = textMember(entry, "workload");
    const std::string* kind = textMember(entry, "kind");
    std::optional<std::string> row;
    if (kind != nullptr && *kind == "peak")
      row = "peak";
    else if (workload != nullptr)
      row = *workload;
    if (!unit || !row) continue;

    const BarKey bar{*row, *unit};
    const double* before = tops.find(bar);
    tops.set(bar, std::max(before != nullptr ? *before : 0.0, asDouble(*value)));
  }
  return tops;
}

}  // namespace

std::string Ghost::caption() const {
  std::string text = quick ? "prev quick run" : "prev run";
  if (score) text += "  \u00b7  Zentrik " + pyFixed(*score, 1) + " TOPS";
  if (!date.empty()) text += "  \u00b7  " + date;
  return text;
}

Ghost ghostFromHistory(const Json& history) {
  if (!history.is_array()) return {};
  // The newest full run whose record file exists, else the newest such quick run. Only the
  // chosen run's record is read: a long tail of quick runs costs a look at each file, not a read.
  const Json* chosen = nullptr;
  const Json* firstQuick = nullptr;
  for (auto it = history.rbegin(); it != history.rend(); ++it) {
    const std::string* path = textMember(*it, "path");
    if (path == nullptr || !recordCache().has(*path)) continue;
    if (!isTrueMember(*it, "quick")) {
      chosen = &*it;
      break;
    }
    if (firstQuick == nullptr) firstQuick = &*it;
  }
  if (chosen == nullptr) chosen = firstQuick;
  if (chosen == nullptr) return {};
  std::optional<Json> chosenRecord = recordCache().get(*textMember(*chosen, "path"));
  if (!chosenRecord) return {};

  Ghost ghost;
  ghost.tops = barTops(*chosenRecord);
  if (ghost.tops.empty()) return {};
  const Json* score = find(*chosen, "score");
  if (score != nullptr && isNum(*score)) ghost.score = asDouble(*score);
  const Json* created = find(*chosen, "created");
  ghost.date = created != nullptr ? shortDate(*created) : "";
  ghost.quick = isTrueMember(*chosen, "quick");
  return ghost;
}

}  // namespace zentrik
