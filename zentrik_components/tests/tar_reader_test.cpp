/*
 * Builds small tar archives in memory and checks which files TarReader writes and which exception
 * ends a bad run. The reader is driven by two routes: extractGz takes a gzip file, an output
 * folder and a limit on file data, while feed followed by finish takes raw tar bytes in pieces. A
 * bad archive must end in FetchCorrupt, a planted part file in FileSystemError and an exceeded
 * limit in UnpackTooLarge. Every case works in a TempDir of its own, so no case sees another's
 * output.
 */
#include "tar_reader.h"

#include <filesystem>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/atomic_write.h"
#include "download_server.h"
#include "downloader.h"
#include "planted_store.h"
#include "test_support.h"

namespace fs = std::filesystem;

namespace zentrik {
namespace {

using namespace testing;

// Takes the size limit out of play in tests about something else.
constexpr int64_t kAnySize = std::numeric_limits<int64_t>::max();

// The archive is plain tar, which the loop gzips. The failure text leaves out the "obj.part: "
// prefix that the loop adds.
struct TarCase {
  const char* name;
  std::string archive;
  std::string failure;  // "" when it unpacks
};

TEST(TarReader, ArchivesUnpackOrFailWithTheirTextAndNothingLandsOutside) {
  // One byte more than a 512-byte tar block, so the data spills into a second block with 511 bytes
  // of padding.
  const std::string big(513, 'b');
  // Failure texts are compared exactly. Entry types appear in them as decimal character codes: '2'
  // is 50 and 'L' is 76.
  const std::vector<TarCase> cases = {
      {"a file, a folder, an empty file and the prefix field",
       tarHeader("dir", 0, '5') + tarFile("dir/a.txt", "hello") + tarFile("empty", "") +
           tarFile("b.bin", big) + tarFile("name.txt", "prefixed", "pre/fix") + tarEnd(),
       ""},
      {"one zero block ends it, the rest is ignored", tarFile("a.txt", "x") + std::string(512, '\0') + "junk", ""},
      {"../x", tarFile("../x", "evil") + tarEnd(), "tar path leaves its folder: ../x"},
      {"a/../../x", tarFile("a/../../x", "evil") + tarEnd(), "tar path leaves its folder: a/../../x"},
      {"an absolute name", tarFile("/tmp/x", "evil") + tarEnd(), "tar path leaves its folder: /tmp/x"},
      {"a sibling sharing the folder's name as a prefix", tarFile("../out2/x", "evil") + tarEnd(),
       "tar path leaves its folder: ../out2/x"},
      {"a symbolic link", tarHeader("link", 0, '2') + tarEnd(), "unsupported tar entry type 50: link"},
      {"a long-name header", tarHeader("././@LongLink", 10, 'L') + tarEnd(),
       "unsupported tar entry type 76: ././@LongLink"},
      {"cut inside file data", tarHeader("a.txt", 1000) + std::string(600, 'a'), "truncated tar"},
      {"no zero block", tarFile("a.txt", "abc"), "truncated tar"},
      {"a size that is not octal",
       [] {
         // The eleven characters at offset 124 are the digits of the size field. The replacement
         // has the same length, so the later fields stay in place.
         std::string h = tarHeader("a.txt", 0);
         h.replace(124, 11, "0000000009x");
         return h + tarEnd();
       }(),
       "tar entry size is not an octal number: 0000000009x"},
      {"a name that is not UTF-8", tarFile("bad\xff", "x") + tarEnd(), "invalid UTF-8 in tar entry name at byte 3"},
  };
  for (const TarCase& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string out = dir.path() + "/out";
    const std::string gz = dir.path() + "/obj.part";
    writeBytes(gz, gzipOf(c.archive));
    if (c.failure.empty()) {
      // An exception escaping here fails the test. File contents are checked in the next test, not
      // here.
      TarReader::extractGz(gz, out, kAnySize);
    } else {
      try {
        TarReader::extractGz(gz, out, kAnySize);
        // Without this line a call that returns normally would skip the handler and the case would
        // pass.
        ADD_FAILURE() << "no failure";
      } catch (const FetchCorrupt& failure) {
        EXPECT_EQ(failure.message(), "obj.part: " + c.failure);
      }
    }
    // Nothing beside the object and the output folder.
    for (const auto& entry : fs::directory_iterator(dir.path()))
      EXPECT_TRUE(entry.path().filename() == "obj.part" || entry.path().filename() == "out")
          << entry.path();
    // The absolute name points outside the temporary folder, where the listing above cannot see
    // it. Comparing the content keeps an unrelated /tmp/x from failing the test.
    EXPECT_FALSE(fs::exists("/tmp/x") && readFile("/tmp/x") == "evil");
  }
}

TEST(TarReader, UnpacksWhatPythonsTarfileWritesAndHeadersAcrossPieces) {
  TempDir dir;
  const std::string out = dir.path() + "/out";
  {
    // The inner scope destroys the reader before the files are read back.
    TarReader reader(out, kAnySize);
    const std::string archive = tarHeader("d", 0, '5') + tarFile("d/one.txt", "first") +
                                tarFile("big.bin", std::string(513, 'z')) + tarFile("empty", "") + tarEnd();
    // One byte at a time: every header, data run and padding crosses pieces.
    for (char c : archive) reader.feed(std::string_view(&c, 1));
    reader.finish();
  }
  EXPECT_EQ(readFile(out + "/d/one.txt"), "first");
  EXPECT_EQ(readFile(out + "/big.bin"), std::string(513, 'z'));
  EXPECT_EQ(fs::file_size(out + "/empty"), 0u);

  ZK_REQUIRE_PYTHON();
  const std::string gz = dir.path() + "/py.tar.gz";
  // The last name has 160 characters, more than the 100 of the ustar name field, so Python must
  // split it between the name and prefix fields. The 70000 bytes are no multiple of 512 and need
  // padding.
  runPython(
      "import io, tarfile\n"
      "with tarfile.open('" + gz + "', 'w:gz', format=tarfile.USTAR_FORMAT) as t:\n"
      "    d = tarfile.TarInfo('folder'); d.type = tarfile.DIRTYPE; t.addfile(d)\n"
      "    for name, data in [('folder/a.bin', b'a' * 70000), ('folder/sub/b.txt', b'bee'),\n"
      "                       ('p' * 90 + '/' + 'q' * 60 + '/long.txt', b'long name')]:\n"
      "        i = tarfile.TarInfo(name); i.size = len(data); t.addfile(i, io.BytesIO(data))\n");
  TarReader::extractGz(gz, dir.path() + "/py", kAnySize);
  EXPECT_EQ(readFile(dir.path() + "/py/folder/a.bin"), std::string(70000, 'a'));
  EXPECT_EQ(readFile(dir.path() + "/py/folder/sub/b.txt"), "bee");
  EXPECT_EQ(readFile(dir.path() + "/py/" + std::string(90, 'p') + "/" + std::string(60, 'q') + "/long.txt"),
            "long name");
}

TEST(TarReader, AGzipDataErrorIsZlibsText) {
  TempDir dir;
  std::string gz = gzipOf(tarFile("a", std::string(5000, 'a')) + tarEnd());
  // XOR with a nonzero value is certain to change both bytes, while the length of the stream stays
  // the same.
  gz[gz.size() / 2] ^= 0x55;
  gz[gz.size() / 2 + 1] ^= 0x55;
  writeBytes(dir.file("o.part"), gz);
  try {
    TarReader::extractGz(dir.file("o.part"), dir.file("out"), kAnySize);
    ADD_FAILURE() << "no failure";
  } catch (const FetchCorrupt& failure) {
    EXPECT_EQ(failure.message().rfind("o.part: ", 0), 0u) << failure.message();
    // The prefix "o.part: " has 8 characters, so a longer message proves that some text follows
    // it.
    EXPECT_GT(failure.message().size(), 8u);
  }
}

TEST(TarReader, APlantedPartFileIsRefusedAtOnceAndNothingOutsideIsRead) {
  const std::string gz = gzipOf(tarFile("a", "inside") + tarEnd());
  for (const Plant what : {Plant::linkToFile, Plant::fifo, Plant::linkToFolder}) {
    SCOPED_TRACE(plantName(what));
    TempDir dir;
    PlantedStore planted;
    // The outside file is a valid archive: a reader that follows the link would unpack it.
    writeBytes(planted.victim(), gz);
    planted.plant(what, dir.file("o.part"));
    std::string outcome;
    // Opening a FIFO for reading can block until a writer appears, hence the time limit around the
    // call.
    EXPECT_TRUE(returnsWithin(
        std::chrono::seconds(10),
        [&] {
          try {
            TarReader::extractGz(dir.file("o.part"), dir.file("out"), kAnySize);
            outcome = "unpacked";
          } catch (const FileSystemError& failure) {
            outcome = failure.what();
          }
        },
        [&] { planted.unstick(); }));
    // An outcome of "unpacked", or one left empty, fails here too.
    EXPECT_EQ(outcome.rfind("Cannot ", 0), 0u) << outcome;
    EXPECT_NE(outcome.find(dir.file("o.part")), std::string::npos) << outcome;
    EXPECT_FALSE(fs::exists(dir.file("out/a")));
    EXPECT_EQ(readFile(planted.victim()), gz);
  }
}

TEST(TarReader, FileDataStopsAtTheSizeItWasGiven) {
  // 300 + 700 bytes of file data; headers and padding do not count.
  const std::string archive = tarFile("a.bin", std::string(300, 'a')) + tarHeader("d", 0, '5') +
                              tarFile("d/b.bin", std::string(700, 'b')) + tarEnd();
  // 1000 fits exactly, 999 runs out one byte before the end, 300 is used up by the first file, and
  // 0 admits no data.
  for (const int64_t limit : {int64_t{1000}, int64_t{999}, int64_t{300}, int64_t{0}}) {
    SCOPED_TRACE(limit);
    TempDir dir;
    const std::string out = dir.path() + "/out";
    TarReader reader(out, limit);
    bool stopped = false;
    try {
      reader.feed(archive);
      reader.finish();
    } catch (const UnpackTooLarge&) {
      stopped = true;
    }
    EXPECT_EQ(stopped, limit < 1000);
    int64_t written = 0;
    // The iterator throws if the folder is missing, so the output folder must exist even when the
    // limit is 0.
    for (const auto& entry : fs::recursive_directory_iterator(out))
      if (entry.is_regular_file()) written += static_cast<int64_t>(entry.file_size());
    // A stopped run may leave partial data behind, but not more than the limit.
    EXPECT_LE(written, limit);
  }
}

}  // namespace
}  // namespace zentrik
