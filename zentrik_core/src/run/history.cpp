#include "run/history.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <filesystem>

#include <fcntl.h>
#include <sys/stat.h>

#include "base/atomic_write.h"
#include "base/errors.h"
#include "json/json_parse.h"
#include "json/pyjson.h"
#include "run/results.h"
#include "run/time_stamps.h"

namespace zentrik {
namespace {

bool isScoreValue(const Json* v) {
  if (v == nullptr || v->is_null()) return true;
  return isNumber(*v) && std::isfinite(asDouble(*v));
}

constexpr size_t kHistoryLimit = 200;

// A member that must be a map: missing or null reads as an empty map, another value is refused.
const Json& mapMember(const Json& map, const std::string& key) {
  static const Json empty = Json::object();
  const Json* v = find(map, key);
  if (v == nullptr || v->is_null()) return empty;
  if (!v->is_object()) throw TypeError("record member \"" + key + "\" is not a map");
  return *v;
}

Json member(const Json& map, const std::string& key) {
  const Json* v = find(map, key);
  return v != nullptr ? *v : Json(nullptr);
}

}  // namespace

std::string historyPath(const std::string& dataDir) {
  return (std::filesystem::path(dataDir) / "history_v2.json").string();
}

Json loadHistory(const std::string& dataDir) {
  Json items = Json::array();
  Json decoded;
  try {
    decoded = decodeJson(readFile(historyPath(dataDir)));
  } catch (const std::exception&) {
    return items;
  }
  if (!decoded.is_array()) return items;
  for (Json& item : decoded) {
    if (!item.is_object()) continue;
    if (!isScoreValue(find(item, "npu")) || !isScoreValue(find(item, "gpu")) ||
        !isScoreValue(find(item, "cpu")))
      continue;
    items.push_back(std::move(item));
  }
  return items;
}

Json summarize(const Json& record, const std::string& path) {
  const Json& scores = mapMember(record, "scores");
  const Json& headline = mapMember(scores, "zentrik");
  const Json& peak = mapMember(scores, "peak");
  const Json& delivered = mapMember(scores, "delivered");
  const Json& targets = mapMember(scores, "targets");
  const Json& system = mapMember(record, "system");
  const Json& config = mapMember(record, "config");

  Json summary = {
      {"id", member(record, "id")},
      {"comparable", truthyMember(record, "comparable")},
      {"pack_verified", member(record, "pack_verified")},
      {"stable", member(headline, "stable")},
      {"created", member(record, "created")},
      {"score_version", member(record, "score_version")},
      {"chip", member(system, "cpu")},
      {"quick", find(config, "quick") != nullptr ? member(config, "quick") : Json(false)},
      {"score", member(headline, "tops")},
      {"score_role", member(headline, "role")},
      {"score_target", member(headline, "target")}};
  if (Json tier = member(headline, "tier"); !tier.is_null()) summary["score_tier"] = tier;
  summary["score_precision"] = member(headline, "precision");
  for (const char* role : {"npu", "gpu", "cpu"})
    summary[std::string(role) + "_peak"] = member(mapMember(peak, role), "tops");
  for (const char* role : {"npu", "gpu", "cpu"})
    summary[role] = member(mapMember(delivered, role), "tops");
  Json peaks = Json::object();
  for (auto it = targets.begin(); it != targets.end(); ++it) {
    if (!it->is_null() && !it->is_object())
      throw TypeError("target score \"" + it.key() + "\" is not a map");
    peaks[it.key()] = it->is_object() ? member(mapMember(*it, "peak"), "tops") : Json(nullptr);
  }
  summary["targets"] = std::move(peaks);
  summary["path"] = path;
  return summary;
}

namespace {

// How many names with the same time stamp a history kept aside may try.
constexpr int kAsideNames = 100;

// Whether something is at the history's name that does not read as a history list (a cut or
// garbled file, a folder, a pipe): it must not be overwritten by a list that lacks its runs.
bool unreadableHistoryAt(const std::string& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) return errno != ENOENT;
  try {
    return !decodeJson(readFile(path)).is_array();
  } catch (const std::exception&) {
    return true;
  }
}

// Renames what is at `path` to "<path>.unreadable-<YYYYMMDD-HHMMSS>" beside it (a number added
// when that name is taken; nothing is ever renamed over).
void keepAside(const std::string& path) {
  const std::string stem = path + ".unreadable-" + fileStamp(wallNow());
  for (int i = 0; i < kAsideNames; ++i) {
    const std::string aside = i == 0 ? stem : stem + "-" + std::to_string(i);
    if (::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, aside.c_str(), RENAME_NOREPLACE) == 0) return;
    if (errno != EEXIST)
      throwFileSystemError("Cannot keep the unreadable history aside", path, errno);
  }
  throwFileSystemError("Cannot keep the unreadable history aside", path, EEXIST);
}

}  // namespace

Json appendHistory(const Json& summary, const std::string& dataDir) {
  const std::string path = historyPath(dataDir);
  if (unreadableHistoryAt(path)) keepAside(path);
  Json items = loadHistory(dataDir);
  items.push_back(clean(summary));
  if (items.size() > kHistoryLimit) {
    auto& list = items.get_ref<Json::array_t&>();
    list.erase(list.begin(), list.end() - static_cast<std::ptrdiff_t>(kHistoryLimit));
  }
  atomicWrite(path, pyJsonDumps(items, {.indent = 1}));
  return items;
}

}  // namespace zentrik
