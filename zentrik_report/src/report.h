// The HTML report of a result record: one self-contained page (inline style sheet and SVG charts,
// no script, nothing fetched from elsewhere; its only outside links go to the web site and to a
// local-only engine's licence), and the report files in the data folder:
//   reports/<stamp>_<id8>.html         the main page, one per writeReport
//   reports/<stamp>_<id8>.shared.html  the page without local-only engines, when there are any
//   latest_report.html                 a byte copy of the last main page
#pragma once

#include <optional>
#include <string>

#include "json/json.h"
#include "upload_state.h"

namespace zentrik {

struct RenderOptions {
  bool shareResults = true;
  std::optional<std::string> sharedName;  // file name of the page without local-only engines
  std::optional<UploadState> upload;
};

// The first 8 characters of a run id, which name the run's report files, when they are all ASCII
// letters, digits or "-" (every UUID's are), so that no id can lead out of the reports folder;
// none for any other value (not a text, shorter than 8 characters, "/", "." or anything else).
std::optional<std::string> reportId8(const Json& id);

// The whole page of `record`; `history` is the list loadHistory gives. Throws TypeError when a
// number that scoring always writes is missing (nothing is written then by any caller).
std::string renderHtml(const Json& record, const Json& history, const RenderOptions& options = {});

// Writes the report files of `record` for the data folder and returns the main page's path. The
// record's "id" must have a reportId8; otherwise ArgumentError is thrown before anything is
// written. The shared page is written first; a failure of either page reaches the caller; a
// file-system failure of the copy to latest_report.html is ignored.
std::string writeReport(const Json& record, const std::string& dataDir,
                        const std::optional<UploadState>& upload = std::nullopt);

}  // namespace zentrik
