#include "report.h"

#include <filesystem>

#include "base/atomic_write.h"
#include "base/data_folder.h"
#include "base/errors.h"
#include "cells.h"
#include "json/pyformat.h"
#include "json/settings.h"
#include "page.h"
#include "run/history.h"
#include "run/local_only.h"
#include "run/time_stamps.h"
#include "suite/engines.h"

namespace zentrik {
namespace {

namespace fs = std::filesystem;

// The reportId8 of the record's id; ArgumentError naming the fault when it has none.
std::string id8Of(const Json& record) {
  const Json* id = find(record, "id");
  if (id == nullptr || !id->is_string())
    throw ArgumentError("the record has no text id to name its report: " +
                        pyStr(id != nullptr ? *id : Json()));
  const std::string& text = id->get_ref<const std::string&>();
  if (text.size() < 8) throw ArgumentError("the record id is shorter than 8 characters: " + text);
  if (auto head = reportId8(*id)) return *head;
  throw ArgumentError("the record id cannot name a report file: " + pyStr(Json(text)));
}

// Puts a copy of the main page's bytes in latest_report.html with the same atomic write as the
// page itself, so a link or pipe planted at that name (or at its temporary file) is replaced,
// never written through. A file-system failure leaves the main page counting as written.
void writeLatest(const std::string& path, const std::string& page) {
  try {
    atomicWrite(path, page);
  } catch (const FileSystemError&) {
  }
}

}  // namespace

std::optional<std::string> reportId8(const Json& id) {
  if (!id.is_string()) return std::nullopt;
  const std::string& text = id.get_ref<const std::string&>();
  if (text.size() < 8) return std::nullopt;
  const std::string head = text.substr(0, 8);
  for (char c : head)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-'))
      return std::nullopt;
  return head;
}

std::string renderHtml(const Json& record, const Json& history, const RenderOptions& options) {
  report::RenderContext ctx;
  ctx.sharedName = options.sharedName;
  if (hasDevices(record)) ctx.units = unitByTarget(record);
  return report::render(ctx, record, history, options.shareResults, options.upload);
}

std::string writeReport(const Json& record, const std::string& dataDir,
                        const std::optional<UploadState>& upload) {
  const std::string id8 = id8Of(record);
  const Json history = loadHistory(dataDir);
  // A link in the folder's place is refused: the pages would land wherever it points.
  const fs::path reports = dataSubfolder(dataDir, "reports");

  const std::string stem = fileStamp(wallNow()) + "_" + id8;
  const std::string mainPath = (reports / (stem + ".html")).string();
  RenderOptions options;
  options.shareResults = getSetting(dataDir, "share_results") == true;
  options.upload = upload;
  if (hasLocalOnly(record)) {
    const std::string sharedName = stem + ".shared.html";
    atomicWrite((reports / sharedName).string(), renderHtml(sharedView(record), history, options));
    options.sharedName = sharedName;
  }
  const std::string page = renderHtml(record, history, options);
  atomicWrite(mainPath, page);
  writeLatest((fs::path(dataDir) / "latest_report.html").string(), page);
  return mainPath;
}

}  // namespace zentrik
