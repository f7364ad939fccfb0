/*
 * Follows the settings through a real folder: loading fills in defaults for whatever the file
 * lacks, and setting one key loads the map, changes it and writes the whole file again. Reading
 * never changes the file, even a damaged one. A write goes to a temporary file that is then
 * renamed into place, so a refused or failed write leaves the earlier content alone. The tests
 * also require that what is written can be read back, because one unreadable value would cost
 * every other setting.
 */
#include "json/settings.h"

#include <filesystem>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "statistics_keys.h"

#include "base/atomic_write.h"
#include "base/errors.h"
#include "py_oracle.h"
#include "json/pyjson.h"
#include "test_support.h"

namespace zentrik {
namespace {

using testing::keysOf;

namespace fs = std::filesystem;

// The order counts: it is compared as a sequence, both for the loaded map and for the keys of the
// written file.
const std::vector<std::string> kKeys = {"share_results", "terms_accepted",     "quick",
                                        "extras",        "auto_update",        "open_report",
                                        "all_variants",  "notice_seen_trt-rtx"};

Json defaultsMap() {
  return Json::parse(R"({"share_results": true, "terms_accepted": null, "quick": false,
    "extras": false, "auto_update": true, "open_report": true, "all_variants": false,
    "notice_seen_trt-rtx": false})");
}

TEST(Settings, WithoutAFileEveryDefaultIsThereInOrder) {
  testing::TempDir dir;
  const Json settings = loadSettings(dir.path());
  EXPECT_EQ(keysOf(settings), kKeys);
  EXPECT_EQ(settings, defaultsMap());
  EXPECT_EQ(getSetting(dir.path(), "open_report"), Json(true));
  // An unknown key reads as null, whereas writing one is an error.
  EXPECT_TRUE(getSetting(dir.path(), "volume").is_null());
  EXPECT_FALSE(fs::exists(dir.file("settings.json")));
}

TEST(Settings, WrittenFileIsWhatPythonWritesForTheSameMap) {
  ZK_REQUIRE_PYTHON();
  testing::TempDir dir;
  const std::string data = dir.file("nested/data");  // missing parents are created
  setSetting("quick", true, data);
  setSetting("terms_accepted", "2026-11-04 \xC3\xA9\xF0\x9F\x98\x80", data);
  // setSetting returns the complete map after the change, so this result also holds the two
  // settings written before it.
  const Json last = setSetting("extras", Json::parse(R"({"n": [1, 2.5, 1e16, null]})"), data);
  const std::string written = readFile(data + "/settings.json");

  EXPECT_EQ(keysOf(last), kKeys);
  EXPECT_EQ(last["quick"], Json(true));
  EXPECT_EQ(written.rfind("{\n \"share_results\": true,\n \"terms_accepted\": \"2026-11-04 ", 0),
            0u);
  EXPECT_EQ(written.back(), '}');
  // The temporary file must be gone once it has been renamed into place.
  EXPECT_FALSE(fs::exists(data + "/settings.json.tmp"));

  const std::string python = testing::runPython(
      std::string(testing::kPythonValueReader) +
          "import json\nwrite_results([json.dumps(v, indent=1) for v in read_values()])\n",
      testing::encodeLines({last}));
  // Python writes the returned map again with an indent of 1, and the file must match it byte for
  // byte, which also rules out a line break at the end.
  EXPECT_EQ(testing::splitResults(python), std::vector<std::string>{written});
  EXPECT_EQ(loadSettings(data), last);
}

TEST(Settings, DamagedFileGivesTheDefaultsAndStaysUntilASettingChanges) {
  // An object that parses keeps its known keys whatever their type, so "yes" stays as the value of
  // "quick", and the last of two equal keys wins. Unknown keys such as "theme" are dropped.
  // Anything that is not an object, or does not parse, gives all the defaults; a single NaN is
  // enough for that.
  struct Case {
    std::string file;
    Json quick;  // what "quick" loads as
  } cases[] = {
      {R"({"quick": "yes", "theme": "dark"})", "yes"},
      {R"({"quick": 1, "quick": [2]})", Json::array({2})},
      {R"([{"quick": true}])", false},
      {"", false},
      {R"({"quick": true)", false},
      {"{\"quick\": \"\xFF\"}", false},
      {"null", false},
      {R"({"quick": NaN})", false},
  };
  for (const auto& c : cases) {
    testing::TempDir dir;
    const std::string path = dir.file("settings.json");
    testing::writeBytes(path, c.file);
    Json expected = defaultsMap();
    expected["quick"] = c.quick;
    EXPECT_EQ(loadSettings(dir.path()), expected) << c.file;
    EXPECT_EQ(getSetting(dir.path(), "share_results"), Json(true));
    EXPECT_EQ(readFile(path), c.file) << "reading must not rewrite the file";

    // Changing any setting replaces the damaged file with a complete one, and a value of "quick"
    // that could be read survives the rewrite.
    const Json after = setSetting("auto_update", false, dir.path());
    EXPECT_EQ(keysOf(Json::parse(readFile(path))), kKeys) << c.file;
    EXPECT_EQ(Json::parse(readFile(path)), after);
    EXPECT_EQ(after["quick"], c.quick);
  }
}

TEST(Settings, RefusedWritesLeaveTheFileAsItWas) {
  testing::TempDir dir;
  const std::string path = dir.file("settings.json");
  setSetting("quick", true, dir.path());
  const std::string before = readFile(path);

  try {
    setSetting("volume", 11, dir.path());
    FAIL() << "expected an ArgumentError";
  } catch (const ArgumentError& e) {
    EXPECT_STREQ(e.what(), "Invalid argument (key): unknown setting: \"volume\"");
  }
  // Values the file could not give back would turn every setting into its default on reading.
  for (const Json& value :
       {Json(std::numeric_limits<double>::quiet_NaN()),
        Json::array({-std::numeric_limits<double>::infinity()}), Json("\xED\xA0\x80")}) {
    EXPECT_THROW(setSetting("extras", value, dir.path()), ArgumentError) << pyJsonDumps(value);
  }
  EXPECT_EQ(readFile(path), before);

  testing::TempDir empty;
  // The key is refused before anything is written, so the folder gets no settings file.
  EXPECT_THROW(setSetting("volume", 1, empty.path()), ArgumentError);
  EXPECT_FALSE(fs::exists(empty.file("settings.json")));
}

TEST(Settings, FileSystemFailuresReachTheCaller) {
  testing::TempDir dir;
  testing::writeBytes(dir.file("plain"), "x");
  // The data folder cannot be created under a plain file.
  EXPECT_THROW(setSetting("quick", true, dir.file("plain/data")), FileSystemError);

  // A folder in the place of the settings file refuses the rename; the temporary file remains.
  fs::create_directory(dir.file("settings.json"));
  // The new content is complete in the temporary file before the rename is tried, which is why
  // that file exists after the failure.
  EXPECT_THROW(setSetting("quick", true, dir.path()), FileSystemError);
  EXPECT_TRUE(fs::exists(dir.file("settings.json.tmp")));
}

TEST(Settings, EachWriteKeepsTheOtherSettings) {
  testing::TempDir dir;
  setSetting("terms_accepted", "2026-11-04", dir.path());
  setSetting("share_results", true, dir.path());
  // The type of a value is not checked against its default: this key is a boolean by default and
  // takes an object here.
  setSetting("open_report", Json::object({{"any", "value"}}), dir.path());
  const Json settings = loadSettings(dir.path());
  EXPECT_EQ(settings["terms_accepted"], Json("2026-11-04"));
  EXPECT_EQ(settings["open_report"], Json::object({{"any", "value"}}));
  EXPECT_EQ(getSetting(dir.path(), "terms_accepted"), Json("2026-11-04"));
}

}  // namespace
}  // namespace zentrik
