// Finding, describing and rendering on demand the HTML report of a history entry, for the
// reports panel. A run's report is <data>/reports/<stamp>_<id8>.html, id8 being the first 8
// characters of its id; the page without local-only engines (<stamp>_<id8>.shared.html) and
// latest_report.html never count as one. Every read degrades to "nothing": an unreadable history
// gives an empty list, a missing reports folder no match, a record that cannot be read or
// rendered no path. UI thread, synchronous file access.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "json/json.h"

namespace zentrik {

// The whole history, every score version, newest first.
Json reportRuns(const std::string& dataDir);

// The one-line description of a run, its parts joined by "  ·  ": the local date and time of
// "created" ("Mar 01 14:05"; no part when it is not a time stamp), "Zentrik <score> TOPS" with
// one decimal and then the upper-cased role and precision texts as a part of their own (or "no
// score"), "quick" for a quick run, and "score v<version>" for another score version.
std::string reportLine(const Json& entry);

// One listing of the reports folder, for looking up many runs at once (the reports panel): the
// answers are those of hasReport and reportFor's page lookup at the moment of the listing.
class ReportIndex {
 public:
  explicit ReportIndex(const std::string& dataDir);

  // As hasReport.
  bool hasReport(const Json& entry) const;
  // The run's newest page in the folder (the highest stamp), none when it has none.
  std::optional<std::string> newestPage(const Json& entry) const;

 private:
  std::map<std::string, std::vector<std::string>> pages_;  // by id8
};

// Whether a report can be opened for the run: its id names report files (reportId8), and a
// page of it is in the reports folder (a plain file; a folder or link of that name is no page,
// as reportFor would not open it, and a link in the folder's place holds no pages) or its result
// record file exists.
bool hasReport(const Json& entry, const std::string& dataDir);

// The path of the run's report page: the newest page in the reports folder (the highest stamp),
// else a page rendered now from the run's result record with the whole history, stamped with
// the run's creation time in local time (the current time when "created" is not a time stamp).
// None when the id names no report files or there is no page and no record to render.
std::optional<std::string> reportFor(const Json& entry, const std::string& dataDir);

}  // namespace zentrik
