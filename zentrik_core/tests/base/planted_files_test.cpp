// Every writer of the data folder against a link or a pipe planted where it writes: the file the
// link names stays as it was, the call never waits on the pipe, and the product's own file ends
// up in the data folder.
#include <cerrno>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "arrays/npz.h"
#include "base/atomic_write.h"
#include "base/errors.h"
#include "json/settings.h"
#include "planted_files.h"
#include "run/history.h"
#include "test_support.h"

namespace zentrik {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::isOwnFile;
using testing::isOwnFileWith;
using testing::PlantedFiles;
using testing::TempDir;

// The last element, 6, is what the writeNpz case reads back at index 2 to prove that the array
// survived.
ArrayMap oneArray() {
  ArrayMap arrays;
  arrays.set("y", NDArray::fromVector(DType::int32, {3}, std::vector<int32_t>{4, 5, 6}));
  return arrays;
}

// One row of the table that the first test runs twice, once with a link and once with a pipe. Both
// paths are relative to the data folder, whose full path is handed to write and then to wrote.
struct Writer {
  const char* name;
  const char* planted;  // where the link or pipe goes, in the data folder
  const char* product;  // the file the writer makes, in the data folder
  std::function<void(const std::string& data)> write;
  // Whether the product file holds what the writer wrote.
  std::function<::testing::AssertionResult(const std::string& data)> wrote;
};

// In most rows the planted name is the temporary the writer goes through; in the second it is the
// product itself, so there the planted entry has to be replaced by the finished file.
std::vector<Writer> writers() {
  return {
      {"atomicWrite", "record.json.tmp", "record.json",
       [](const std::string& data) { atomicWrite(data + "/record.json", "new bytes"); },
       [](const std::string& data) { return isOwnFileWith(data + "/record.json", "new bytes"); }},
      {"atomicWrite over a link at the file itself", "record.json", "record.json",
       [](const std::string& data) { atomicWrite(data + "/record.json", "new bytes"); },
       [](const std::string& data) { return isOwnFileWith(data + "/record.json", "new bytes"); }},
      {"atomicWriteVia", "table.json.tmp.4242", "table.json",
       [](const std::string& data) {
         // Here the caller picks the temporary's name, so the second argument must match the
         // planted name in this row or the case would test nothing.
         atomicWriteVia(data + "/table.json", data + "/table.json.tmp.4242", "shared");
       },
       [](const std::string& data) { return isOwnFileWith(data + "/table.json", "shared"); }},
      {"setSetting", "settings.json.tmp", "settings.json",
       [](const std::string& data) { setSetting("quick", true, data); },
       [](const std::string& data) {
         ::testing::AssertionResult own = isOwnFile(data + "/settings.json");
         // Ownership is checked before content, so the right value cannot pass the case when
         // settings.json is not the folder's own file.
         if (!own) return own;
         return loadSettings(data)["quick"] == true
                    ? ::testing::AssertionSuccess()
                    : ::testing::AssertionFailure() << "the setting was not kept";
       }},
      {"appendHistory", "history_v2.json.tmp", "history_v2.json",
       [](const std::string& data) {
         appendHistory(Json{{"id", "run-1"}}, data);
       },
       [](const std::string& data) {
         ::testing::AssertionResult own = isOwnFile(historyPath(data));
         if (!own) return own;
         // Exactly one entry is expected: the folder starts without a history, and nothing from
         // the planted entry may turn up in it.
         return loadHistory(data) == Json::array({Json{{"id", "run-1"}}})
                    ? ::testing::AssertionSuccess()
                    : ::testing::AssertionFailure() << "the history holds " << loadHistory(data);
       }},
      {"writeNpz", "worker/ref_1_0.npz.tmp", "worker/ref_1_0.npz",
       [](const std::string& data) { writeNpz(data + "/worker/ref_1_0.npz", oneArray()); },
       [](const std::string& data) {
         ::testing::AssertionResult own = isOwnFile(data + "/worker/ref_1_0.npz");
         if (!own) return own;
         return readNpz(data + "/worker/ref_1_0.npz").at("y").getDouble(2) == 6.0
                    ? ::testing::AssertionSuccess()
                    : ::testing::AssertionFailure() << "the archive lost its array";
       }},
  };
}

TEST(PlantedFiles, EveryWriterReplacesAPlantedLinkOrPipeWithoutWritingThroughOrWaiting) {
  for (const Writer& w : writers()) {
    for (const bool pipe : {false, true}) {
      SCOPED_TRACE(std::string(w.name) + (pipe ? ", pipe" : ", link"));
      TempDir data;
      PlantedFiles planted;
      // Needed before planting, because the writeNpz row puts both its planted entry and its
      // product in this subfolder. The folder is new for every writer and kind, so no case sees
      // another's files.
      fs::create_directories(data.file("worker"));
      if (pipe)
        planted.fifo(data.file(w.planted));
      else
        planted.link(data.file(w.planted));
      // The time limit turns a hang into a failure: opening a FIFO for writing can block until
      // some reader opens it.
      EXPECT_TRUE(planted.returnsWithin(1s, [&] { w.write(data.path()); }));
      EXPECT_TRUE(planted.outsideUntouched());
      EXPECT_TRUE(w.wrote(data.path()));
      // A planted temporary must be gone afterwards, but where the planted name is the product, a
      // file is meant to be there. symlink_status looks at the link itself, so even a link to a
      // missing target would count as left behind.
      if (std::string(w.planted) != w.product) {
        EXPECT_FALSE(fs::exists(fs::symlink_status(data.file(w.planted))));
      }
    }
  }
}

TEST(PlantedFiles, AWriterThatMakesItsFileExclusivelyRefusesAnyPlantedName) {
  // The worker's raw outputs share a folder with other processes: a taken name is an error,
  // never a file removed or written through.
  TempDir data;
  PlantedFiles planted;
  const std::string path = data.file("raw_7_0.npz");
  planted.link(path + ".tmp");
  try {
    // NpzTmp::fresh makes a taken temporary name an error; the writeNpz call in writers() leaves
    // this argument out and replaces what it finds. The checks below want EEXIST, the link still
    // in place and no archive made.
    writeNpz(path, oneArray(), NpzTmp::fresh);
    ADD_FAILURE() << "expected a FileSystemError";
  } catch (const FileSystemError& error) {
    EXPECT_EQ(error.osError(), EEXIST) << error.what();
  }
  EXPECT_TRUE(planted.outsideUntouched());
  EXPECT_TRUE(fs::is_symlink(path + ".tmp"));
  EXPECT_FALSE(fs::exists(fs::symlink_status(path)));
}

TEST(PlantedFiles, ANewFileGetsTheWritersModeUnderTheUmask) {
  TempDir data;
  // Sets the umask so that the results don't depend on the caller's: 022 clears the write bits of
  // group and others, turning 0666 into 0644 and leaving 0600 alone. It applies to the whole
  // process, hence the restore at the end.
  const mode_t old = ::umask(022);
  const struct {
    mode_t mode;
    mode_t expected;
  } cases[] = {{0644, 0644}, {0600, 0600}, {0666, 0644}};
  for (const auto& c : cases) {
    const std::string path = data.file("mode-" + std::to_string(c.mode));
    // A stale temporary with wider permissions is left in the way. The mode given to open counts
    // only when a file is created, so reusing this one would carry its 0666 over to the product.
    testing::writeBytes(path + ".tmp", "old");
    ASSERT_EQ(::chmod((path + ".tmp").c_str(), 0666), 0);
    atomicWrite(path, "x", c.mode);
    struct stat info;
    ASSERT_EQ(::lstat(path.c_str(), &info), 0);
    // The mask drops the file-type bits that st_mode also holds, leaving the permission bits to
    // compare.
    EXPECT_EQ(info.st_mode & 07777, c.expected) << std::oct << c.mode;
  }
  ::umask(old);
}

TEST(PlantedFiles, ReadingWithLinksRefusedTakesOnlyTheFileItself) {
  TempDir data;
  PlantedFiles planted;
  planted.link(data.file("linked"));
  testing::writeBytes(data.file("own"), "own bytes");
  EXPECT_EQ(readFile(data.file("own"), Links::refuse), "own bytes");
  // Without Links::refuse the same name is followed to the outside file, which shows that the
  // ELOOP below comes from the option and not from a broken link.
  EXPECT_EQ(readFile(data.file("linked")), PlantedFiles::kOutsideBytes);
  try {
    readFile(data.file("linked"), Links::refuse);
    ADD_FAILURE() << "expected a FileSystemError";
  } catch (const FileSystemError& error) {
    EXPECT_EQ(error.osError(), ELOOP) << error.what();
  }
}

}  // namespace
}  // namespace zentrik
