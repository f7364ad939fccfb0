// The report files in a data folder: the shared page first, the main page, its byte copy, a stamp
// per write, the sharing setting, and ids that may not name a file.
#include "report.h"

#include <chrono>
#include <filesystem>
#include <optional>
#include <set>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "base/atomic_write.h"
#include "base/errors.h"
#include "golden_pages.h"
#include "planted_files.h"
#include "run/time_stamps.h"
#include "test_support.h"

namespace zentrik {
namespace {

namespace fs = std::filesystem;

// The tests run writeReport against temporary data folders and then look at the disk: the names in
// reports/, the text of the pages and the copy latest_report.html. One test calls reportId8
// directly to pin which ids may name a file. plainRecord gives a record that yields a single page,
// while testing::warningsRecord yields a main page and a shared one. File system failures are
// provoked by putting a folder where a file has to go.
bool has(const std::string& html, const std::string& part) {
  return html.find(part) != std::string::npos;
}

// A missing folder gives the empty set, so a test can state that no page exists whether or not
// reports/ was created. Subfolders are listed by name like files, without going into them.
std::set<std::string> filesIn(const std::string& dir) {
  std::set<std::string> names;
  if (fs::exists(dir))
    for (const auto& entry : fs::directory_iterator(dir))
      names.insert(entry.path().filename().string());
  return names;
}

// A record without local-only engines.
Json plainRecord() {
  testing::RecordInput in;
  in.config = testing::benchmarkConfig();
  in.targets = {testing::makeTarget("cpu", "cpu", "CPU", {"cpu", "Ryzen", ""})};
  // The workload name starts with "gemm", so entryOf makes this a peak entry. statsOf derives its
  // score: 4.0 inferences a second * 270e9 operations / 1e12 = 1.08 TOPS.
  in.entries = Json::array({testing::entryOf("onnxruntime:cpu", "cpu", "gemm_4096x4096x8", "fp32",
                                             testing::statsOf(4.0, 270, 0.01))});
  return testing::recordOf(in);
}

TEST(ReportFiles, OnePageAndItsCopyWithoutLocalOnlyEngines) {
  testing::TempDir data;
  const std::string path = writeReport(plainRecord(), data.path());
  const std::string name = fs::path(path).filename().string();
  EXPECT_EQ(fs::path(path).parent_path(), fs::path(data.path()) / "reports");
  EXPECT_TRUE(name.ends_with("_3f2a9c1e.html")) << name;
  // Only the length can be compared, because the stamp is the time of the write and not the
  // record's fixed creation time: 15 characters of stamp, an underscore, 8 of the id and 5 for
  // ".html" make 29.
  EXPECT_EQ(name.size(), std::string("20260301-140509_3f2a9c1e.html").size());
  // Comparing the whole set also rules out a shared page or a leftover temporary file.
  EXPECT_EQ(filesIn(data.file("reports")), std::set<std::string>{name});
  const std::string page = readFile(path);
  EXPECT_EQ(readFile(data.file("latest_report.html")), page);
  EXPECT_FALSE(has(page, "local only"));
  EXPECT_TRUE(has(page, "Results sharing is on"));
}

TEST(ReportFiles, TheSharedPageComesFirstAndTheMainPageLinksIt) {
  testing::TempDir data;
  const std::string path = writeReport(testing::warningsRecord(), data.path());
  const std::string stem = fs::path(path).stem().string();
  // Both names come from one stem, so the two pages must carry the same stamp. The link holds the
  // bare file name and works because the pages lie in the same folder.
  const std::string shared = stem + ".shared.html";
  EXPECT_EQ(filesIn(data.file("reports")), (std::set<std::string>{stem + ".html", shared}));
  EXPECT_TRUE(has(readFile(path), "<a href='" + shared + "'>the shared report</a>"));
  const std::string sharedPage = readFile(data.file("reports/" + shared));
  EXPECT_FALSE(has(sharedPage, "local only"));
  EXPECT_FALSE(has(sharedPage, "TensorRT for RTX"));
  EXPECT_TRUE(has(sharedPage, "<title>Zentrik 29.7 TOPS</title>"));
}

TEST(ReportFiles, AFailingMainPageLeavesTheSharedPage) {
  testing::TempDir data;
  fs::create_directories(data.file("reports"));
  // The main page cannot take its name for any stamp of the next minute: a folder holds it.
  const WallTime now = wallNow();
  // writeReport takes its stamp some time after now, so blocking a single name would miss when the
  // second rolls over. The names from now to now + 59 s are taken, each by a folder with another
  // folder inside, which a file cannot replace.
  for (int s = 0; s < 60; ++s)
    fs::create_directories(
        data.file("reports/" + fileStamp(now + std::chrono::seconds(s)) + "_3f2a9c1e.html/inside"));
  EXPECT_THROW(writeReport(testing::warningsRecord(), data.path()), FileSystemError);
  // The blocking folders are in reports/ as well, but their names do not end in ".shared.html".
  // Each match adds 1.
  size_t sharedPages = 0;
  for (const std::string& name : filesIn(data.file("reports")))
    sharedPages += name.ends_with(".shared.html");
  EXPECT_EQ(sharedPages, 1u);
  // The copy may not appear when the page it would repeat could not be written.
  EXPECT_FALSE(fs::exists(data.file("latest_report.html")));
}

TEST(ReportFiles, EveryWriteGetsTheStampOfItsOwnTime) {
  testing::TempDir data;
  const std::string first = writeReport(plainRecord(), data.path());
  // This stamp is read after the first write, so it equals the stamp in the first name or is
  // later. Waiting for it to change therefore gives the second page another name. The limit of 400
  // sleeps of 10 ms, about 4 s, keeps a clock that stands still from hanging the test.
  const std::string stamp = fileStamp(wallNow());
  for (int i = 0; i < 400 && fileStamp(wallNow()) == stamp; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  const std::string second =
      writeReport(plainRecord(), data.path(), UploadState("queued", std::nullopt));
  EXPECT_NE(first, second);
  EXPECT_EQ(filesIn(data.file("reports")).size(), 2u);
  // The copy follows the newest write, while the earlier page keeps the text it was written with.
  EXPECT_TRUE(has(readFile(data.file("latest_report.html")), "<br>Upload: queued"));
  EXPECT_FALSE(has(readFile(first), "Upload:"));
}

TEST(ReportFiles, SharingIsOnOnlyForTheBooleanTrue) {
  // No settings file and no share_results key both leave sharing on. Once the key is there, only
  // the boolean true keeps it on: null, the text "true" and the number 1 turn it off.
  const std::pair<const char*, bool> cases[] = {
      {nullptr, true},
      {R"({"quick": true})", true},
      {R"({"share_results": true})", true},
      {R"({"share_results": null})", false},
      {R"({"share_results": "true"})", false},
      {R"({"share_results": 1})", false},
      {R"({"share_results": false})", false},
  };
  for (const auto& [settings, on] : cases) {
    testing::TempDir data;
    if (settings != nullptr) testing::writeBytes(data.file("settings.json"), settings);
    const std::string page = readFile(writeReport(plainRecord(), data.path()));
    // Both sentences are checked for each case, so a page that shows both or neither fails.
    EXPECT_EQ(has(page, "Results sharing is on"), on) << (settings ? settings : "no settings file");
    EXPECT_EQ(has(page, "Results sharing is off."), !on);
  }
}

TEST(ReportFiles, AnIdThatCannotNameAFileWritesNothing) {
  for (const Json& id : {Json("../../evil-id"), Json("ab/cdefghij"), Json("short"),
                         Json(12345678901), Json("abc.defgh"), Json()}) {
    testing::TempDir data;
    Json record = plainRecord();
    // Null stands for a record without an id: the key is removed, not stored as null.
    if (id.is_null())
      record.erase("id");
    else
      record["id"] = id;
    EXPECT_THROW(writeReport(record, data.path()), ArgumentError) << id;
    // Not even reports/ may exist, so the id has to be checked before any folder is made.
    EXPECT_TRUE(filesIn(data.path()).empty()) << id;
    // Two steps up from reports/ is the parent of the data folder, where "../../evil-id" would
    // land.
    EXPECT_FALSE(fs::exists(fs::path(data.path()).parent_path() / "evil-id.html"));
  }
  testing::TempDir data;
  Json record = plainRecord();
  // Only the first eight characters, "ABCDEF-9", go into the name, with their case kept.
  record["id"] = "ABCDEF-9xyz";
  EXPECT_TRUE(writeReport(record, data.path()).ends_with("_ABCDEF-9.html"));
}

TEST(ReportFiles, TheIdCheckNamesFilesOnlyByLettersDigitsAndDashes) {
  // The eighth character is the border: a slash in that place refuses the id, and one right after
  // it is not looked at. Seven characters are too few, and an accented letter does not count as a
  // letter.
  const std::vector<std::pair<Json, std::optional<std::string>>> cases = {
      {Json("3f2a9c1e-7b4d-4e8a-9c21-5d6e7f8a9b0c"), "3f2a9c1e"},
      {Json("ABCDEF-9xyz"), "ABCDEF-9"},
      {Json("abcdefgh"), "abcdefgh"},
      {Json("abcdefg"), std::nullopt},
      {Json("abcdefg/hijk"), std::nullopt},
      {Json("abcdefgh/ijk"), "abcdefgh"},  // only the first 8 name a file
      {Json("../../evil-id"), std::nullopt},
      {Json("abc.defgh"), std::nullopt},
      {Json("abc defgh"), std::nullopt},
      {Json("abcd\u00e9fgh"), std::nullopt},
      {Json(12345678901), std::nullopt},
      {Json(), std::nullopt},
  };
  for (const auto& [id, expected] : cases) EXPECT_EQ(reportId8(id), expected) << id;
}

TEST(ReportFiles, AFailingCopyStillReturnsTheMainPage) {
  testing::TempDir data;
  // A folder that is not empty blocks the copy alone, while reports/ stays writable.
  fs::create_directories(data.file("latest_report.html/inside"));
  const std::string path = writeReport(plainRecord(), data.path());
  EXPECT_TRUE(fs::is_regular_file(path));
  EXPECT_TRUE(fs::is_directory(data.file("latest_report.html")));
}

TEST(ReportFiles, APlantedLinkOrPipeAtTheLatestCopyIsReplacedNotWrittenThrough) {
  // The copy has two names that can be occupied beforehand: its final one and the temporary one
  // beside it.
  for (const char* name : {"latest_report.html", "latest_report.html.tmp"}) {
    for (const bool pipe : {false, true}) {
      SCOPED_TRACE(std::string(name) + (pipe ? ", pipe" : ", link"));
      testing::TempDir data;
      testing::PlantedFiles planted;
      if (pipe)
        planted.fifo(data.file(name));
      else
        planted.link(data.file(name));
      std::string path;
      // Opening a pipe for writing waits for a reader, so writing through it would hang. The time
      // limit turns that into a failed check.
      EXPECT_TRUE(planted.returnsWithin(std::chrono::seconds(1),
                                        [&] { path = writeReport(plainRecord(), data.path()); }));
      EXPECT_TRUE(planted.outsideUntouched());
      EXPECT_TRUE(testing::isOwnFileWith(data.file("latest_report.html"), readFile(path)));
      // symlink_status looks at the link itself, so a link left behind is found even if its
      // destination is gone.
      EXPECT_FALSE(fs::exists(fs::symlink_status(data.file("latest_report.html.tmp"))));
    }
  }
}

TEST(ReportFiles, AFailingRenderWritesNoPage) {
  testing::TempDir data;
  Json record = plainRecord();
  // Text in place of the score makes the rendering throw, which has to happen before a page
  // reaches the disk.
  record["scores"]["zentrik"]["tops"] = "lots";
  EXPECT_THROW(writeReport(record, data.path()), TypeError);
  EXPECT_TRUE(filesIn(data.file("reports")).empty());
}

}  // namespace
}  // namespace zentrik
