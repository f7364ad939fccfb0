#include "state/history/report_lookup.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <ctime>
#include <exception>
#include <filesystem>
#include <optional>
#include <system_error>
#include <vector>

#include "base/atomic_write.h"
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

// The pages of a run in <data>/reports: plain files (no links, no folders) whose names end with
// "_<id8>.html", in the folder's order.
std::vector<std::string> pagesOf(const std::string& id8, const std::string& dataDir) {
  const std::string suffix = "_" + id8 + ".html";
  std::vector<std::string> pages;
  std::error_code error;
  fs::directory_iterator it(fs::path(dataDir) / "reports", error);
  for (size_t seen = 0; !error && it != fs::directory_iterator() && seen < kMaxListed;
       it.increment(error), ++seen) {
    std::string path = it->path().string();
    std::error_code typeError;
    if (path.ends_with(suffix) && it->symlink_status(typeError).type() == fs::file_type::regular)
      pages.push_back(std::move(path));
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

bool hasReport(const Json& entry, const std::string& dataDir) {
  const auto id8 = id8Of(entry);
  if (!id8) return false;
  return !pagesOf(*id8, dataDir).empty() || recordFileOf(entry).has_value();
}

std::optional<std::string> reportFor(const Json& entry, const std::string& dataDir) {
  const auto id8 = id8Of(entry);
  if (!id8) return std::nullopt;
  const std::vector<std::string> pages = pagesOf(*id8, dataDir);
  if (!pages.empty()) return *std::max_element(pages.begin(), pages.end());
  const auto recordFile = recordFileOf(entry);
  if (!recordFile) return std::nullopt;
  try {
    const std::string stamp = fileStamp(createdOf(entry).value_or(wallNow()));
    const fs::path reports = fs::path(dataDir) / "reports";
    fs::create_directories(reports);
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
