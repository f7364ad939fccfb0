// The failure note and the texts a failure is shown by.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/atomic_write.h"
#include "base/errors.h"
#include "component_store.h"
#include "downloader.h"
#include "planted_files.h"
#include "state/run/failure_log.h"
#include "test_support.h"
#include "zone_guard.h"

namespace zentrik {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// failureText gives the bare message and failureTrace puts the class before it. The two agree only
// where the message already carries its class, as for FormatException, or where there is no
// exception object to name, as for the int 42.
TEST(FailureText, TheMessageWhereTheFailureHasOneAndItsClassInTheTrace) {
  struct Case {
    const char* name;
    std::exception_ptr failure;
    std::string text;
    std::optional<std::string> trace;  // none: checked below
  };
  const std::vector<Case> cases = {
      {"a state failure without its prefix", std::make_exception_ptr(StateError("no worker")),
       "no worker", "StateError: Bad state: no worker"},
      {"a download failure", std::make_exception_ptr(FetchCorrupt("bad object")), "bad object",
       "FetchCorrupt: bad object"},
      {"missing components", std::make_exception_ptr(MissingComponents(3)),
       "3 files this run needs have not been downloaded",
       "MissingComponents: 3 files this run needs have not been downloaded"},
      {"a file-system failure", std::make_exception_ptr(FileSystemError("Cannot open file")),
       "Cannot open file", "FileSystemException: Cannot open file"},
      {"a format failure keeps its text form", std::make_exception_ptr(FormatException("bad line")),
       "FormatException: bad line", "FormatException: bad line"},
      {"a library exception", std::make_exception_ptr(std::runtime_error("odd")), "odd",
       std::nullopt},
      {"not an exception at all", std::make_exception_ptr(42), "unknown failure",
       "unknown failure"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(failureText(c.failure), c.text);
    // Only the library exception has no fixed trace here; the end of its trace is checked after
    // the loop.
    if (c.trace) {
      EXPECT_EQ(failureTrace(c.failure), *c.trace);
    }
  }
  // A library exception's class is the fixed name describeError gives it, with the text.
  const std::string trace = failureTrace(std::make_exception_ptr(std::runtime_error("odd")));
  // Only the end is compared, so the test does not depend on the class name that stands before the
  // colon.
  EXPECT_TRUE(trace.ends_with(": odd")) << trace;
}

// A first line of up to 80 characters is shown whole. A longer one keeps 77 characters and gains
// an ellipsis, so the cut text is 78 characters long, not 80. The line break is applied before the
// length is judged.
TEST(ShortText, TheFirstLineCutAfterEightyCharacters) {
  const std::string eighty(80, 'x');
  // 87 characters, all ASCII, so the byte-based substr(0, 77) below cuts at the same place as a
  // count of characters: right after "when it".
  const std::string busy =
      "A benchmark or another download is using the Zentrik files. Try again when it finishes.";
  struct Case {
    std::string text;
    std::string shown;
  };
  const std::vector<Case> cases = {
      {eighty, eighty},
      {eighty + "y", std::string(77, 'x') + "\u2026"},
      {busy, busy.substr(0, 77) + "\u2026"},
      {"first line\nsecond line", "first line"},
      {eighty + "y\nsecond", std::string(77, 'x') + "\u2026"},
      // Characters, not bytes: 80 two-byte letters are shown whole, 81 are cut at a boundary.
      {[] {
         std::string s;
         // 80 letters take 160 bytes, so a limit counted in bytes would wrongly shorten this text.
         for (int i = 0; i < 80; ++i) s += "\u00e9";
         return s;
       }(),
       [] {
         std::string s;
         for (int i = 0; i < 80; ++i) s += "\u00e9";
         return s;
       }()},
      {[] {
         std::string s;
         for (int i = 0; i < 81; ++i) s += "\u00e9";
         return s;
       }(),
       [] {
         std::string s;
         // 77 letters are 154 bytes. A cut after 77 bytes would fall inside the 39th letter and
         // leave broken UTF-8.
         for (int i = 0; i < 77; ++i) s += "\u00e9";
         return s + "\u2026";
       }()},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(shortText(c.text), c.shown) << c.text;
}

TEST(LocalIsoTime, MillisecondsAlwaysMicrosecondsOnlyWhenNotZero) {
  // The function writes local time without an offset, so the zone is pinned for the expected texts
  // to hold on any machine.
  const testing::ZoneGuard zone("UTC");
  const WallTime base{std::chrono::seconds(1772373909)};  // 2026-03-01T14:05:09Z
  EXPECT_EQ(localIsoTime(base), "2026-03-01T14:05:09.000");
  EXPECT_EQ(localIsoTime(base + std::chrono::milliseconds(123)), "2026-03-01T14:05:09.123");
  EXPECT_EQ(localIsoTime(base + std::chrono::microseconds(123456)), "2026-03-01T14:05:09.123456");
  // The milliseconds are zero here, yet all six digits appear: what decides is whether there are
  // microseconds beyond the whole milliseconds.
  EXPECT_EQ(localIsoTime(base + std::chrono::microseconds(5)), "2026-03-01T14:05:09.000005");
}

TEST(FailureLog, ReplacesTheFileInPlaceAndWritesTheSameLineToStandardError) {
  TempDir data;
  const FailureLog log(data.path());
  // Far longer than the new note, which takes 52 or 55 bytes. If the old content were not cut off,
  // its tail would show up in the size check below.
  testing::writeBytes(log.path(), std::string(500, 'o'));
  // The inode is taken before the write, since it is what tells a file rewritten in place from a
  // new one put under the same name.
  struct stat before;
  ASSERT_EQ(::stat(log.path().c_str(), &before), 0);

  ::testing::internal::CaptureStderr();
  const std::optional<std::string> path = log.write("run failed: it broke\ntrace\n").path;
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_EQ(path, log.path());
  const std::string file = readFile(log.path());
  EXPECT_EQ(err, file);
  // "YYYY-MM-DDTHH:MM:SS.mmm", two blanks, the text.
  ASSERT_GT(file.size(), 25u);
  EXPECT_EQ(file[4], '-');
  EXPECT_EQ(file[10], 'T');
  EXPECT_EQ(file[19], '.');
  const size_t text = file.find("  run failed: it broke\ntrace\n");
  // The time comes from the real clock: 23 characters with milliseconds, or 26 when microseconds
  // are left over.
  EXPECT_TRUE(text == 23 || text == 26) << file;
  // The searched text is 29 characters long, so nothing may follow it.
  EXPECT_EQ(file.size(), text + 29);
  struct stat after;
  ASSERT_EQ(::stat(log.path().c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino) << "written in place";
}

TEST(FailureLog, AFileThatCannotBeWrittenGivesNoPathAndTheCause) {
  struct Case {
    const char* name;
    std::function<void(const std::string& path)> arrange;
    const char* cause;
  };
  const std::vector<Case> cases = {
      {"a folder in its place", [](const std::string& path) { fs::create_directory(path); },
       "Is a directory"},
      {"no data folder",
       [](const std::string& path) { fs::remove_all(fs::path(path).parent_path()); },
       "No such file or directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir folder;
    // A subfolder of the temporary one, so that a case can delete the whole data folder while
    // TempDir keeps its own.
    const std::string dir = folder.path() + "/data";
    fs::create_directory(dir);
    const FailureLog log(dir);
    // The obstacle comes after the log is built, because the log decides the path; the failure
    // must therefore surface in write().
    c.arrange(log.path());
    ::testing::internal::CaptureStderr();
    const FailureLog::Written written = log.write("run failed: x\n");
    EXPECT_EQ(written.path, std::nullopt);
    EXPECT_NE(written.failure.find(c.cause), std::string::npos) << written.failure;
    // The note still reaches standard error when the file fails, so the failure is not lost along
    // with the file.
    EXPECT_NE(::testing::internal::GetCapturedStderr().find("  run failed: x\n"),
              std::string::npos);
  }
}

TEST(FailureLog, ALinkOrAFileWithAnotherNameIsReplacedNeverWrittenThrough) {
  struct Case {
    const char* name;
    std::function<void(const std::string& path, const testing::PlantedFiles& planted)> plant;
  };
  // Both plants give the log's path a way to reach a file elsewhere. A hard link looks like a
  // regular file and shares its inode, so writing in place would change the outside file just as
  // following a symbolic link would.
  const std::vector<Case> cases = {
      {"a hard link to a file outside",
       [](const std::string& path, const testing::PlantedFiles& planted) {
         fs::create_hard_link(planted.outsideFile(), path);
       }},
      {"a symbolic link to a file outside",
       [](const std::string& path, const testing::PlantedFiles& planted) { planted.link(path); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir data;
    testing::PlantedFiles planted;
    const FailureLog log(data.path());
    c.plant(log.path(), planted);
    ::testing::internal::CaptureStderr();
    const FailureLog::Written written = log.write("run failed: x\n");
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(written.path, log.path());
    EXPECT_TRUE(testing::isOwnFileWith(log.path(), err));
    EXPECT_TRUE(planted.outsideUntouched());
    struct stat info;
    // stat follows links, so this count matters for the hard link: had that name been kept, the
    // file would still have at least two.
    ASSERT_EQ(::stat(log.path().c_str(), &info), 0);
    EXPECT_EQ(info.st_nlink, 1u);
  }
}

}  // namespace
}  // namespace zentrik
