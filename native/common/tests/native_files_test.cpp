// The native libraries' file helpers against what an attacker plants in a data folder or pack:
// links to a file or folder outside, hard links, FIFOs, devices and folders. Every call returns
// at once, and nothing outside changes.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "native_files.h"
#include "planted_files.h"
#include "test_support.h"

namespace {

namespace fs = std::filesystem;
using zentrik::testing::PlantedFiles;
using zentrik::testing::TempDir;
using zk::FileLinks;

// The table tests give each case a fresh folder, plant one object at a path, call a file helper
// under this time bound, and then check the result and the outside file. The bound is there
// because opening a FIFO with no partner can block and /dev/zero has no end. The folder test calls
// make_real_folder directly and looks at what stands at the names afterwards. Where an error code
// matters, errno is cleared just before the call and read before other work can change it.
constexpr auto kBound = std::chrono::seconds(10);

// Pairs a label for failure messages with the action that creates the object. The path arrives at
// the call, so one planting can serve for a file and for its temporary name.
struct Planting {
  const char* what;
  std::function<void(PlantedFiles&, const std::string& path)> plant;
};

const Planting kLink{"a link to a file outside",
                     [](PlantedFiles& p, const std::string& path) { p.link(path); }};
const Planting kHardLink{"a hard link to a file outside",
                         [](PlantedFiles& p, const std::string& path) {
                           // Hard links cannot cross file systems, so the outside file and the
                           // test folder have to be on the same one.
                           ASSERT_EQ(::link(p.outsideFile().c_str(), path.c_str()), 0);
                         }};
const Planting kFifo{"a FIFO", [](PlantedFiles& p, const std::string& path) { p.fifo(path); }};
const Planting kFolder{"a folder",
                       [](PlantedFiles&, const std::string& path) { fs::create_directory(path); }};
const Planting kDevice{"a link to a device", [](PlantedFiles&, const std::string& path) {
                         fs::create_symlink("/dev/zero", path);
                       }};

TEST(NativeFiles, ReadsOnlyRegularFilesAndNeverWaits) {
  // The error code tells the reasons apart: ELOOP for a refused link, EISDIR for a folder, EINVAL
  // for a FIFO or device. The device case follows its link, so what is refused there is the kind
  // of file and not the link.
  const struct {
    Planting planting;
    FileLinks links;
    std::string read;  // the bytes read, or "errno <n>"
  } cases[] = {
      {kLink, FileLinks::follow, PlantedFiles::kOutsideBytes},
      {kLink, FileLinks::refuse, "errno " + std::to_string(ELOOP)},
      {kHardLink, FileLinks::refuse, PlantedFiles::kOutsideBytes},  // a file of its own name
      {kFifo, FileLinks::follow, "errno " + std::to_string(EINVAL)},
      {kFolder, FileLinks::follow, "errno " + std::to_string(EISDIR)},
      {kDevice, FileLinks::follow, "errno " + std::to_string(EINVAL)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.planting.what) +
                 (c.links == FileLinks::follow ? ", links followed" : ", links refused"));
    TempDir dir;
    PlantedFiles planted;
    const std::string path = dir.file("f");
    c.planting.plant(planted, path);
    std::string read;
    EXPECT_TRUE(planted.returnsWithin(kBound, [&] {
      std::string bytes;
      // A successful call need not reset errno, so an old value could otherwise pass for the
      // reason of a failure.
      errno = 0;
      read = zk::read_regular_file(path, c.links, 1 << 20, bytes)
                 ? bytes
                 : "errno " + std::to_string(errno);
    }));
    EXPECT_EQ(read, c.read);
    EXPECT_TRUE(planted.outsideUntouched());
  }
  // A file longer than the bound is not read at all.
  TempDir dir;
  zentrik::testing::writeBytes(dir.file("long"), std::string(101, 'x'));
  // The old content shows that a failed read empties the buffer. The file has 101 bytes: a bound
  // of 100 refuses it and a bound of 101 reads it, so the bound itself is still allowed.
  std::string bytes = "old";
  EXPECT_FALSE(zk::read_regular_file(dir.file("long"), FileLinks::refuse, 100, bytes));
  EXPECT_EQ(bytes, "");
  EXPECT_TRUE(zk::read_regular_file(dir.file("long"), FileLinks::refuse, 101, bytes));
  EXPECT_EQ(bytes.size(), 101u);
}

TEST(NativeFiles, WritesANewFileWhateverIsPlantedAtTheNameOrItsTemporary) {
  // Links and FIFOs give way to the new file, while a folder at either name makes the write fail.
  // The hard link shows why the file must be replaced and not rewritten in place: both names share
  // one content, so writing through it would change the outside file.
  const struct {
    Planting planting;
    const char* at;  // "" for the file itself, ".tmp" for its temporary file
    bool written;
  } cases[] = {
      {kLink, "", true},     {kHardLink, "", true}, {kFifo, "", true},        {kFolder, "", false},
      {kLink, ".tmp", true}, {kFifo, ".tmp", true}, {kFolder, ".tmp", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.planting.what) + " at f" + c.at);
    TempDir dir;
    PlantedFiles planted;
    const std::string path = dir.file("f");
    c.planting.plant(planted, path + c.at);
    bool written = false;
    EXPECT_TRUE(planted.returnsWithin(
        kBound, [&] { written = zk::write_file_atomically(path, "ours\n", 0600); }));
    EXPECT_EQ(written, c.written);
    EXPECT_TRUE(planted.outsideUntouched());
    if (c.written) {
      EXPECT_TRUE(zentrik::testing::isOwnFileWith(path, "ours\n"));
      // symlink_status looks at the name itself. A plain exists would follow a leftover link and
      // miss one whose target is gone.
      EXPECT_FALSE(fs::exists(fs::symlink_status(path + ".tmp")));
      struct stat info {};
      ASSERT_EQ(::stat(path.c_str(), &info), 0);
      EXPECT_EQ(info.st_mode & 0777, 0600u);
    }
  }
}

TEST(NativeFiles, FoldersToWriteInAreRealFoldersNeverLinks) {
  TempDir dir, outside;
  // Neither a nor a/b exists yet, so the parents have to be created as well.
  EXPECT_TRUE(zk::make_real_folder(dir.file("a/b/c"), 0755));
  EXPECT_TRUE(fs::is_directory(fs::symlink_status(dir.file("a/b/c"))));
  EXPECT_TRUE(zk::make_real_folder(dir.file("a/b/c"), 0755));  // already there
  fs::create_directory_symlink(outside.path(), dir.file("linked"));
  errno = 0;
  EXPECT_FALSE(zk::make_real_folder(dir.file("linked"), 0755));
  EXPECT_EQ(errno, ELOOP);
  // With its target absent, this link looks like a free name to a check that follows links. The
  // call must fail and must not create the target either.
  fs::create_symlink(outside.file("absent"), dir.file("dangling"));
  EXPECT_FALSE(zk::make_real_folder(dir.file("dangling"), 0755));
  EXPECT_FALSE(fs::exists(fs::symlink_status(outside.file("absent"))));
  zentrik::testing::writeBytes(dir.file("file"), "x");
  errno = 0;
  EXPECT_FALSE(zk::make_real_folder(dir.file("file"), 0755));
  EXPECT_EQ(errno, ENOTDIR);
  ASSERT_EQ(::mkfifo(dir.file("fifo").c_str(), 0600), 0);
  EXPECT_FALSE(zk::make_real_folder(dir.file("fifo"), 0755));
  EXPECT_TRUE(fs::is_empty(outside.path()));
}

}  // namespace
