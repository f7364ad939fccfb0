#include "state/history/report_lookup.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <ctime>
#include <exception>
#include <filesystem>
#include <map>
#include <optional>
#include <string_view>
#include <system_error>
#include <vector>

#include "base/atomic_write.h"
#include "base/data_folder.h"
#include "json/pyformat.h"
#include "report.h"
#include "run/history.h"
#include "run/results.h"
#include "run/time_stamps.h"
#include "run/versions.h"
#include "state/history/history_store.h"

namespace zentrik {
namespace {

namespace fs = std::filesystem;

// The reports folder grows by a page or two per run and is never pruned; a lookup looks at this
// many of its entries at most.
constexpr size_t kMaxListed = 100000;

constexpr std::array<const char*, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

std::optional<std::string> id8Of(const Json& entry) {
  const Json* id = find(entry, "id");
  return id != nullptr ? reportId8(*id) : std::nullopt;
}

// Every plain file (no links, no folders) in <data>/reports whose name ends with
// "_<id8>.html", by id8, in the folder's order. A link in the folder's place lists nothing: what
// it points at is not ours.
std::map<std::string, std::vector<std::string>> listPages(const std::string& dataDir) {
  std::map<std::string, std::vector<std::string>> pages;
  const fs::path folder = fs::path(dataDir) / "reports";
  std::error_code error;
  if (fs::symlink_status(folder, error).type() != fs::file_type::directory) return pages;
  fs::directory_iterator it(folder, error);
  for (size_t seen = 0; !error && it != fs::directory_iterator() && seen < kMaxListed;
       it.increment(error), ++seen) {
    std::string path = it->path().string();
    constexpr std::string_view kHtml = ".html";
    // "_" + 8 characters + ".html" at the end.
    if (path.size() < 14 || !path.ends_with(kHtml)) continue;
    if (path[path.size() - kHtml.size() - 9] != '_') continue;
    std::error_code typeError;
    if (it->symlink_status(typeError).type() != fs::file_type::regular) continue;
    std::string id8 = path.substr(path.size() - kHtml.size() - 8, 8);
    pages[id8].push_back(std::move(path));
  }
  return pages;
}

// The entry's result record file when "path" names an existing file.
std::optional<std::string> recordFileOf(const Json& entry) {
  const Json* path = find(entry, "path");
  if (path == nullptr || !path->is_string()) return std::nullopt;
  const std::string& text = path->get_ref<const std::string&>();
  std::error_code error;
  if (!fs::is_regular_file(text, error)) return std::nullopt;
  return text;
}

std::optional<WallTime> createdOf(const Json& entry) {
  const Json* created = find(entry, "created");
  if (created == nullptr || !created->is_string()) return std::nullopt;
  return parseTimestamp(created->get_ref<const std::string&>());
}

std::string upperAscii(std::string text) {
  for (char& c : text)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return text;
}

}  // namespace

Json reportRuns(const std::string& dataDir) {
  const Json history = loadHistory(dataDir);
  Json newestFirst = Json::array();
  for (auto it = history.rbegin(); it != history.rend(); ++it) newestFirst.push_back(*it);
  return newestFirst;
}

std::string reportLine(const Json& entry) {
  std::string line;
  bool first = true;
  const auto add = [&](const std::string& part) {
    line += first ? part : "  ·  " + part;
    first = false;
  };
  if (const auto created = createdOf(entry)) {
    const std::tm tm = localCalendar(*created);
    char text[32];
    std::snprintf(text, sizeof text, "%s %02d %02d:%02d", kMonths[static_cast<size_t>(tm.tm_mon)],
                  tm.tm_mday, tm.tm_hour, tm.tm_min);
    add(text);
  }
  const Json* score = find(entry, "score");
  if (score != nullptr && isNum(*score)) {
    add("Zentrik " + pyFixed(asDouble(*score), 1) + " TOPS");
    // The role and the precision that are texts, upper-cased, with a blank between them.
    std::optional<std::string> labels;
    for (const char* key : {"score_role", "score_precision"}) {
      const Json* label = find(entry, key);
      if (label == nullptr || !label->is_string()) continue;
      const std::string upper = upperAscii(label->get<std::string>());
      labels = labels ? *labels + " " + upper : upper;
    }
    if (labels) add(*labels);
  } else {
    add("no score");
  }
  if (const Json* quick = find(entry, "quick"); quick != nullptr && *quick == true) add("quick");
  const Json* version = find(entry, "score_version");
  if (version == nullptr || *version != kScoreVersion) {
    const Json shown = version != nullptr ? *version : Json();
    add("score v" + (shown.is_string() ? shown.get<std::string>() : shown.dump()));
  }
  return line;
}

ReportIndex::ReportIndex(const std::string& dataDir) : pages_(listPages(dataDir)) {}

std::optional<std::string> ReportIndex::newestPage(const Json& entry) const {
  const auto id8 = id8Of(entry);
  if (!id8) return std::nullopt;
  const auto found = pages_.find(*id8);
  if (found == pages_.end()) return std::nullopt;
  return *std::max_element(found->second.begin(), found->second.end());
}

bool ReportIndex::hasReport(const Json& entry) const {
  if (!id8Of(entry)) return false;
  return newestPage(entry).has_value() || recordFileOf(entry).has_value();
}

bool hasReport(const Json& entry, const std::string& dataDir) {
  return ReportIndex(dataDir).hasReport(entry);
}

std::optional<std::string> reportFor(const Json& entry, const std::string& dataDir) {
  const auto id8 = id8Of(entry);
  if (!id8) return std::nullopt;
  if (std::optional<std::string> page = ReportIndex(dataDir).newestPage(entry)) return page;
  const auto recordFile = recordFileOf(entry);
  if (!recordFile) return std::nullopt;
  try {
    const std::string stamp = fileStamp(createdOf(entry).value_or(wallNow()));
    const fs::path reports = dataSubfolder(dataDir, "reports");
    const std::string html = renderHtml(loadRecord(*recordFile), loadHistory(dataDir));
    const std::string path = (reports / (stamp + "_" + *id8 + ".html")).string();
    atomicWrite(path, html);
    return path;
  } catch (const std::exception&) {
    // An unreadable record, one the report cannot render or a folder that cannot be written:
    // the run has no report to open.
    return std::nullopt;
  }
}

}  // namespace zentrik
