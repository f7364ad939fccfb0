// Finding, describing and rendering a run's report on real files: pages in the reports folder,
// a result record saved as a run saves it, and its history entry.
#include <algorithm>
#include <filesystem>
#include <functional>
#include <limits>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/atomic_write.h"
#include "record_fixture.h"
#include "report.h"
#include "run/history.h"
#include "run/results.h"
#include "run/time_stamps.h"
#include "state/history/report_lookup.h"
#include "test_support.h"
#include "zone_guard.h"

namespace zentrik {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::ZoneGuard;

// A page's file name is a time stamp, "_", these eight characters and ".html"; the name checks
// below build their endings from it.
constexpr char kId8[] = "3f2a9c1e";  // of testing::kRecordId

// The names are held in a set, so two listings compare equal whatever order the directory yields
// them in. A folder that does not exist gives an empty set.
std::set<std::string> namesIn(const std::string& dir) {
  std::set<std::string> names;
  std::error_code error;
  // The overloads taking an error code report a missing or unreadable folder there instead of
  // throwing, so rows that never create the reports folder can still be listed.
  for (fs::directory_iterator it(dir, error), end; !error && it != end; it.increment(error))
    names.insert(it->path().filename().string());
  return names;
}

// A run saved as a finished run is: its result record file and its history entry.
struct SavedRun {
  // The record must be saved before the history is loaded, because saving is what adds the entry
  // read back here. In a fresh data folder that entry is the only one, hence index 0; an empty
  // history would make at(0) throw.
  explicit SavedRun(const TempDir& data) {
    testing::RecordInput in;
    in.targets = {testing::makeTarget("cpu", "cpu", "CPU", {"cpu", "AMD Ryzen 9 7950X", ""})};
    in.entries = Json::array({testing::entryOf("onnxruntime:cpu", "cpu", "gemm_4096x4096x8", "fp32",
                                               testing::statsOf(4.0, 270, 0.01))});
    recordPath = saveRecord(testing::recordOf(in), data.path(), true);
    entry = loadHistory(data.path()).at(0);
  }
  std::string recordPath;
  // A copy of the stored entry: tests change it freely while the history file and the record on
  // disk stay as saved.
  Json entry;
};

// What reportFor is expected to do: give no path, give a page already in the folder, or write a
// new page stamped with the entry's creation time or with the current time.
enum class Found { none, page, renderedAtCreated, renderedNow };

// Each row plants pages, alters the entry, then compares the reports folder before and after the
// lookup, so an unexpected write is caught as well as a wrong path.
TEST(ReportLookup, PagesInTheFolderElseAPageRenderedFromTheRecord) {
  struct Case {
    const char* name;
    // Null leaves the entry as saved, so the loop tests it before calling.
    std::function<void(Json& entry, const TempDir& data)> change;  // of the saved run's entry
    std::vector<std::string> files;                                // put in the reports folder
    std::vector<std::string> folders;                              // put there too
    // Kept apart from `found` because the two can differ: a record file that exists but cannot be
    // parsed counts as a report here, yet reportFor gives no path for it.
    bool hasReport;
    Found found;
    // Must be set in rows expecting Found::page, where it is compared with a std::string; it stays
    // null in the others.
    const char* page = nullptr;  // the page found
  };
  // Only the entry's path is redirected, to a file that is never created. A report can then come
  // from nothing but a page in the folder.
  const auto noRecord = [](Json& e, const TempDir& data) {
    e["path"] = data.file("results/gone.json");
  };
  // The record and its path stay valid, so when a row using this expects no report, the id alone
  // is the reason. The lambda keeps just the pointer, which is fine for the string literals passed
  // in.
  const auto id = [](const char* text) {
    return [text](Json& e, const TempDir&) { e["id"] = text; };
  };
  // In the first row three names carry later stamps than the expected page, and each is ruled out
  // by its ending: ".shared.html", an id ending in 1f instead of 1e, and ".html.tmp".
  const std::vector<Case> cases = {
      {"two pages give the newer; the shared page and another run's page are never chosen",
       nullptr,
       {"20260301-140509_3f2a9c1e.html", "20260302-090000_3f2a9c1e.html",
        "20260303-000000_3f2a9c1e.shared.html", "20260304-000000_3f2a9c1f.html",
        "20260305-000000_3f2a9c1e.html.tmp"},
       {},
       true,
       Found::page,
       "20260302-090000_3f2a9c1e.html"},
      {"a page is found when the record is gone",
       noRecord,
       {"20260301-140509_3f2a9c1e.html"},
       {},
       true,
       Found::page,
       "20260301-140509_3f2a9c1e.html"},
      {"only the shared page and no record: no report",
       noRecord,
       {"20260301-140509_3f2a9c1e.shared.html"},
       {},
       false,
       Found::none},
      {"only the shared page: a main page is rendered from the record",
       nullptr,
       {"20260301-140509_3f2a9c1e.shared.html"},
       {},
       true,
       Found::renderedAtCreated},
      {"no page: one is rendered, named after the creation time",
       nullptr,
       {},
       {},
       true,
       Found::renderedAtCreated},
      {"a folder named like a page is no page",
       noRecord,
       {},
       {"20260309-000000_3f2a9c1e.html"},
       false,
       Found::none},
      {"a 7-character id has no report, even with its record",
       id("3f2a9c1"),
       {"20260301-140509_3f2a9c1.html"},
       {},
       false,
       Found::none},
      {"an id holding \"/\" has no report",
       id("3f2a/c1e-7b4d-4e8a-9c21-5d6e7f8a9b0c"),
       {},
       {},
       false,
       Found::none},
      {"an id holding \".\" has no report, even with a page named after it",
       id("3f2a.c1e-7b4d-4e8a-9c21-5d6e7f8a9b0c"),
       {"20260301-140509_3f2a.c1e.html"},
       {},
       false,
       Found::none},
      {"an id leading out of the folder", id("../../x/y/z"), {}, {}, false, Found::none},
      {"an id that is not a text",
       [](Json& e, const TempDir&) { e["id"] = 1234567890; },
       {},
       {},
       false,
       Found::none},
      {"no page and no record", noRecord, {}, {}, false, Found::none},
      {"a record path that is not a text",
       [](Json& e, const TempDir&) { e["path"] = 5; },
       {},
       {},
       false,
       Found::none},
      {"a folder as the record path",
       [](Json& e, const TempDir& data) { e["path"] = data.path(); },
       {},
       {},
       false,
       Found::none},
      {"a record file that is not JSON: it exists, but renders nothing",
       [](Json& e, const TempDir& data) {
         // The text stops in the middle of an object, so the file passes a check for existence but
         // fails to parse.
         testing::writeBytes(data.file("broken.json"), "{\"id\": ");
         e["path"] = data.file("broken.json");
       },
       {},
       {},
       true,
       Found::none},
      {"a malformed creation time: the page is stamped with the current time",
       [](Json& e, const TempDir&) { e["created"] = "2026-02-30T10:00:00+0100"; },
       {},
       {},
       true,
       Found::renderedNow},
      {"a creation time that is not a text",
       [](Json& e, const TempDir&) { e["created"] = 5; },
       {},
       {},
       true,
       Found::renderedNow},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new folder for each row, since a page left by an earlier row would carry the same id and
    // be found instead of rendered.
    TempDir data;
    SavedRun run(data);
    Json entry = run.entry;
    if (c.change) c.change(entry, data);
    const std::string reports = data.file("reports");
    for (const std::string& name : c.files) {
      fs::create_directories(reports);
      testing::writeBytes(reports + "/" + name, "<html>" + name + "</html>");
    }
    for (const std::string& name : c.folders) fs::create_directories(reports + "/" + name);
    // Taken after planting and before hasReport, so a file written by either call would show up as
    // a difference.
    const std::set<std::string> before = namesIn(reports);

    EXPECT_EQ(hasReport(entry, data.path()), c.hasReport);
    // The clock is read on both sides of the call because the rendered page's stamp can fall on
    // any second in between.
    const std::string earliest = fileStamp(wallNow());
    const std::optional<std::string> path = reportFor(entry, data.path());
    const std::string latest = fileStamp(wallNow());

    if (c.found == Found::none) {
      EXPECT_EQ(path, std::nullopt);
      EXPECT_EQ(namesIn(reports), before) << "nothing is written";
      continue;
    }
    // Fatal, because the path is dereferenced from here on; a failure ends the whole test,
    // including the remaining rows.
    ASSERT_TRUE(path);
    EXPECT_EQ(fs::path(*path).parent_path(), fs::path(reports));
    const std::string name = fs::path(*path).filename().string();
    if (c.found == Found::page) {
      EXPECT_EQ(name, c.page);
      EXPECT_EQ(namesIn(reports), before);
      continue;
    }
    // Also guards the subtraction below, which would wrap around for a name shorter than the
    // ending. For "20260301-140509_3f2a9c1e.html", 29 characters less 14 leaves the 15 of the
    // stamp.
    ASSERT_TRUE(name.ends_with(std::string("_") + kId8 + ".html")) << name;
    const std::string stamp = name.substr(0, name.size() - std::string("_3f2a9c1e.html").size());
    if (c.found == Found::renderedAtCreated) {
      // The expected stamp goes through the same local time conversion as the page's, so this
      // holds in whatever zone the machine is set to. The time parses because rows expecting this
      // result keep the saved one.
      EXPECT_EQ(stamp, fileStamp(*parseTimestamp(entry.at("created").get<std::string>())));
    } else {
      // Stamps have a fixed width and run from year to second, so comparing them as text compares
      // the times. Both bounds are inclusive, as all three may fall within one second.
      EXPECT_LE(earliest, stamp);
      EXPECT_LE(stamp, latest);
    }
    // Exactly one name may be added, and planted files such as a shared page must still be there.
    std::set<std::string> expected = before;
    expected.insert(name);
    EXPECT_EQ(namesIn(reports), expected);
    // The page is rendered from the record together with the history on disk, not from the altered
    // entry. The saved record path can be used because no row that renders changes the entry's
    // path.
    EXPECT_EQ(readFile(*path), renderHtml(loadRecord(run.recordPath), loadHistory(data.path())));
    // The page rendered once is found again: the same path, nothing more written.
    EXPECT_EQ(reportFor(entry, data.path()), path);
    // For a page stamped with the current time, a second rendering could get a later stamp and
    // would then appear here as an extra name.
    EXPECT_EQ(namesIn(reports), expected);
  }
}

// The expected texts are written out rather than computed with fileStamp, so an error in the zone
// conversion itself is caught here.
TEST(ReportLookup, TheLineAndThePageStampAreInTheLocalTimeOfTheZone) {
  struct Case {
    const char* zone;
    const char* created;
    const char* date;   // the line's first part
    const char* stamp;  // of the page rendered
  };
  // In these zone strings the sign is reversed: "IST-5:30" is five and a half hours ahead of UTC,
  // so 23:45 UTC becomes 05:15 the next day. In the year-end rows, 20:05:09 at -0500 is 01:05:09
  // UTC on January 1, which moves the stamp into 2027; the offset is accepted with or without a
  // colon.
  const std::vector<Case> cases = {
      {"UTC0", "2026-03-01T23:45:00+0000", "Mar 01 23:45", "20260301-234500"},
      {"IST-5:30", "2026-03-01T23:45:00+0000", "Mar 02 05:15", "20260302-051500"},
      {"UTC0", "2026-12-31T20:05:09-0500", "Jan 01 01:05", "20270101-010509"},
      {"IST-5:30", "2026-12-31T20:05:09-05:00", "Jan 01 06:35", "20270101-063509"},
      // Without a zone the time is local wherever the machine is.
      {"UTC0", "2026-03-01T23:45:00", "Mar 01 23:45", "20260301-234500"},
      {"IST-5:30", "2026-03-01T23:45:00", "Mar 01 23:45", "20260301-234500"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.zone) + " " + c.created);
    // Set up before the run is saved, so everything in the row is computed in this zone.
    ZoneGuard zone(c.zone);
    TempDir data;
    SavedRun run(data);
    Json entry = run.entry;
    // Only the entry gets the new time, which shows that the page's stamp is taken from the entry
    // and not from the record file.
    entry["created"] = c.created;
    entry["score"] = 12.34;
    entry["score_role"] = "npu";
    entry["score_precision"] = "int8";
    EXPECT_EQ(reportLine(entry), std::string(c.date) + "  ·  Zentrik 12.3 TOPS  ·  NPU INT8");
    const auto path = reportFor(entry, data.path());
    ASSERT_TRUE(path);
    EXPECT_EQ(fs::path(*path).filename(), std::string(c.stamp) + "_" + kId8 + ".html");
  }
}

// Each row changes a scored, full run in a few members and compares the complete line, so a stray
// separator or an extra part fails too.
TEST(ReportLookup, TheLineOfARun) {
  ZoneGuard zone("UTC0");
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // The version here adds nothing to the line, whereas "3.2" or a missing version adds a "score v"
  // part. If the current score version changes, this value and the expected lines must follow.
  const Json base = {{"id", testing::kRecordId},
                     {"created", "2026-03-01T14:05:09+0000"},
                     {"score", 12.34},
                     {"score_role", "npu"},
                     {"score_precision", "int8"},
                     {"quick", false},
                     {"score_version", "3.3"},
                     {"comparable", true}};
  struct Case {
    const char* name;
    // A null value stays in the entry as a null member, unlike a dropped one, so "a null score"
    // and "no score" test different input.
    Json changes;  // members replaced; a null "drop" list names members removed
    std::vector<std::string> dropped;
    const char* line;
  };
  // Parts that are absent or of the wrong type disappear along with their separator, as the date
  // does for a number. The score is the exception and turns into "no score". It is shown with one
  // decimal, so 12.34 gives 12.3 and 7 gives 7.0.
  const std::vector<Case> cases = {
      {"a scored run", Json::object(), {}, "Mar 01 14:05  ·  Zentrik 12.3 TOPS  ·  NPU INT8"},
      {"a whole score", {{"score", 7}}, {}, "Mar 01 14:05  ·  Zentrik 7.0 TOPS  ·  NPU INT8"},
      {"the role alone",
       {{"score_precision", nullptr}},
       {},
       "Mar 01 14:05  ·  Zentrik 12.3 TOPS  ·  NPU"},
      {"the precision alone",
       {{"score_role", 3}},
       {},
       "Mar 01 14:05  ·  Zentrik 12.3 TOPS  ·  INT8"},
      {"neither role nor precision",
       Json::object(),
       {"score_role", "score_precision"},
       "Mar 01 14:05  ·  Zentrik 12.3 TOPS"},
      {"a NaN score", {{"score", nan}}, {}, "Mar 01 14:05  ·  no score"},
      {"an infinite score", {{"score", inf}}, {}, "Mar 01 14:05  ·  no score"},
      {"a null score", {{"score", nullptr}}, {}, "Mar 01 14:05  ·  no score"},
      {"a text score", {{"score", "12.3"}}, {}, "Mar 01 14:05  ·  no score"},
      {"a truth value as score", {{"score", true}}, {}, "Mar 01 14:05  ·  no score"},
      {"no score", Json::object(), {"score"}, "Mar 01 14:05  ·  no score"},
      {"a quick run",
       {{"quick", true}},
       {},
       "Mar 01 14:05  ·  Zentrik 12.3 TOPS  ·  NPU INT8  ·  quick"},
      {"quick only when exactly true",
       {{"quick", 1}},
       {},
       "Mar 01 14:05  ·  Zentrik 12.3 TOPS  ·  NPU INT8"},
      {"an older score version",
       {{"score_version", "3.2"}, {"quick", true}},
       {},
       "Mar 01 14:05  ·  Zentrik 12.3 TOPS  ·  NPU INT8  ·  quick  ·  score v3.2"},
      {"no score version",
       Json::object(),
       {"score_version"},
       "Mar 01 14:05  ·  Zentrik 12.3 TOPS  ·  NPU INT8  ·  score vnull"},
      {"a date that does not exist",
       {{"created", "2026-02-30T14:05:09+0000"}},
       {},
       "Zentrik 12.3 TOPS  ·  NPU INT8"},
      {"a creation time that is no time stamp",
       {{"created", "yesterday"}},
       {},
       "Zentrik 12.3 TOPS  ·  NPU INT8"},
      {"a creation time that is a number",
       {{"created", 20260301}},
       {},
       "Zentrik 12.3 TOPS  ·  NPU INT8"},
      {"nothing at all",
       Json::object(),
       {"id", "created", "score", "score_role", "score_precision", "quick", "score_version",
        "comparable"},
       "no score  ·  score vnull"},
  };
  for (const Case& c : cases) {
    // Starts from a fresh copy, so changes do not carry over from one row to the next.
    Json entry = base;
    for (const auto& [key, value] : c.changes.items()) entry[key] = value;
    for (const std::string& key : c.dropped) entry.erase(key);
    EXPECT_EQ(reportLine(entry), c.line) << c.name;
  }
}

}  // namespace
}  // namespace zentrik
