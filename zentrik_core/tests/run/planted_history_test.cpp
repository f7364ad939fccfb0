// What is planted where a run is saved: a history that does not read as a list (cut short,
// garbled, a folder, a pipe) is kept aside byte for byte before the new list is written; a folder
// at a file's temporary name is left alone while the write goes through another name; a link in
// the place of a data sub-folder is refused and nothing lands where it points.
#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <sys/stat.h>

#include "base/atomic_write.h"
#include "base/data_folder.h"
#include "base/errors.h"
#include "json/pyjson.h"
#include "planted_files.h"
#include "run/history.h"
#include "run/results.h"
#include "test_support.h"

namespace zentrik {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

Json entryNumbered(int i) {
  return Json{{"id", "run-" + std::to_string(i)}, {"score", 1.5 * i}, {"path", "p"}};
}

// The names in `folder` that begin with `prefix`.
std::vector<std::string> namesStarting(const std::string& folder, const std::string& prefix) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with(prefix)) names.push_back(name);
  }
  return names;
}

TEST(PlantedHistory, AHistoryThatDoesNotReadAsAListIsKeptAsideBeforeTheNewListIsWritten) {
  Json three = Json::array({entryNumbered(1), entryNumbered(2), entryNumbered(3)});
  const std::string whole = pyJsonDumps(three, {.indent = 1});
  // Cut in the third entry: the two whole entries must not be lost to the next save.
  const std::string cut = whole.substr(0, whole.rfind("\"run-3\"") + 4);
  struct Case {
    const char* name;
    std::function<void(const std::string& path)> plant;
    std::string bytes;  // what the kept file holds; empty for a folder or a pipe
  };
  const std::vector<Case> cases = {
      {"cut in its third entry", [&](const std::string& p) { testing::writeBytes(p, cut); }, cut},
      {"a map, not a list", [](const std::string& p) { testing::writeBytes(p, "{\"runs\": []}"); },
       "{\"runs\": []}"},
      {"a folder",
       [](const std::string& p) {
         fs::create_directories(p);
         testing::writeBytes(p + "/inside", "x");
       },
       ""},
      {"a pipe", [](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir data;
    const std::string path = historyPath(data.path());
    c.plant(path);
    const Json written = appendHistory(entryNumbered(9), data.path());
    ASSERT_EQ(written.size(), 1u);
    EXPECT_TRUE(testing::isOwnFile(path));
    EXPECT_EQ(loadHistory(data.path()), written);
    const std::vector<std::string> aside =
        namesStarting(data.path(), "history_v2.json.unreadable-");
    ASSERT_EQ(aside.size(), 1u);
    // "<YYYYMMDD-HHMMSS>" after the prefix.
    EXPECT_EQ(aside[0].size(), std::string("history_v2.json.unreadable-20260101-120000").size());
    const std::string kept = data.file(aside[0]);
    if (!c.bytes.empty()) {
      EXPECT_TRUE(testing::isOwnFileWith(kept, c.bytes));
    }
    if (std::string(c.name) == "a folder") {
      EXPECT_TRUE(fs::is_regular_file(kept + "/inside"));
    }
    // A history that reads is appended to, and nothing more is set aside.
    EXPECT_EQ(appendHistory(entryNumbered(10), data.path()).size(), 2u);
    EXPECT_EQ(namesStarting(data.path(), "history_v2.json.unreadable-").size(), 1u);
  }
}

TEST(PlantedHistory, TwoUnreadableHistoriesInOneSecondAreBothKept) {
  TempDir data;
  const std::string path = historyPath(data.path());
  testing::writeBytes(path, "[{\"id\": ");
  appendHistory(entryNumbered(1), data.path());
  testing::writeBytes(path, "[{\"id\": 2");
  appendHistory(entryNumbered(2), data.path());
  // Within one second the second lands beside the first with a number added.
  std::vector<std::string> aside = namesStarting(data.path(), "history_v2.json.unreadable-");
  ASSERT_EQ(aside.size(), 2u);
  std::sort(aside.begin(), aside.end());
  std::vector<std::string> held;
  for (const std::string& name : aside) held.push_back(readFile(data.file(name)));
  std::sort(held.begin(), held.end());
  EXPECT_EQ(held, (std::vector<std::string>{"[{\"id\": ", "[{\"id\": 2"}));
}

TEST(PlantedHistory, AFolderAtTheTemporaryNameIsLeftAndTheWriteGoesThroughAnotherName) {
  TempDir data;
  const std::string path = historyPath(data.path());
  fs::create_directories(path + ".tmp");
  testing::writeBytes(path + ".tmp/inside", "planted");
  appendHistory(entryNumbered(1), data.path());
  EXPECT_EQ(appendHistory(entryNumbered(2), data.path()).size(), 2u);
  EXPECT_TRUE(testing::isOwnFile(path));
  EXPECT_TRUE(testing::isOwnFileWith(path + ".tmp/inside", "planted"));
  // The other names were renamed into place: none is left.
  EXPECT_EQ(namesStarting(data.path(), "history_v2.json.tmp-").size(), 0u);
  // A name that can be cleared still goes first.
  fs::remove_all(path + ".tmp");
  testing::PlantedFiles planted;
  planted.link(path + ".tmp");
  atomicWrite(path, "[]");
  EXPECT_TRUE(testing::isOwnFileWith(path, "[]"));
  EXPECT_TRUE(planted.outsideUntouched());
}

TEST(PlantedHistory, ALinkInThePlaceOfADataSubfolderIsRefusedAndNothingLandsOutside) {
  TempDir outside;
  struct Case {
    const char* name;
    std::function<void(const std::string& path)> plant;
    bool refused;
  };
  const std::vector<Case> cases = {
      {"nothing", [](const std::string&) {}, false},
      {"a folder", [](const std::string& p) { fs::create_directory(p); }, false},
      {"a link to a folder outside",
       [&](const std::string& p) { fs::create_directory_symlink(outside.path(), p); }, true},
      {"a dangling link",
       [&](const std::string& p) { fs::create_directory_symlink(outside.file("gone"), p); }, true},
      {"a file", [](const std::string& p) { testing::writeBytes(p, "x"); }, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir data;
    const std::string folder = data.file("results");
    c.plant(folder);
    if (!c.refused) {
      EXPECT_EQ(dataSubfolder(data.path(), "results"), folder);
      EXPECT_TRUE(fs::is_directory(fs::symlink_status(folder)));
      continue;
    }
    try {
      dataSubfolder(data.path(), "results");
      ADD_FAILURE() << "expected a FileSystemError";
    } catch (const FileSystemError& error) {
      EXPECT_NE(std::string(error.what()).find("'" + folder + "'"), std::string::npos)
          << error.what();
    }
  }
  // The record goes nowhere through the link, and the history does not get the run.
  TempDir data;
  fs::create_directory_symlink(outside.path(), data.file("results"));
  Json record = Json{{"id", uuid4()}, {"scores", nullptr}};
  try {
    saveRecord(record, data.path(), true);
    ADD_FAILURE() << "expected a FileSystemError";
  } catch (const FileSystemError& error) {
    EXPECT_NE(std::string(error.what()).find("Cannot use a data folder that is a link"),
              std::string::npos)
        << error.what();
  }
  EXPECT_TRUE(fs::is_empty(outside.path()));
  EXPECT_FALSE(fs::exists(historyPath(data.path())));
}

}  // namespace
}  // namespace zentrik
