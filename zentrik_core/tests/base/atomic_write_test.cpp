#include "base/atomic_write.h"

#include <filesystem>

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "base/errors.h"
#include "test_support.h"

namespace zentrik {
namespace {

TEST(AtomicWrite, ReplacesTheFileAndLeavesNoTemporary) {
  testing::TempDir dir;
  const std::string path = dir.file("record.json");
  atomicWrite(path, "first");
  atomicWrite(path, std::string("sec\0nd", 6));
  EXPECT_EQ(readFile(path), std::string("sec\0nd", 6));
  EXPECT_FALSE(std::filesystem::exists(path + ".tmp"));
}

TEST(AtomicWrite, FailureNamesThePathAndKeepsTheOldFile) {
  testing::TempDir dir;
  const std::string path = dir.file("record.json");
  atomicWrite(path, "old");
  // A folder where the temporary file must go makes the open fail.
  std::filesystem::create_directory(path + ".tmp");
  try {
    atomicWrite(path, "new");
    FAIL() << "expected a FileSystemError";
  } catch (const FileSystemError& e) {
    EXPECT_NE(std::string(e.what()).find("record.json.tmp"), std::string::npos) << e.what();
  }
  EXPECT_EQ(readFile(path), "old");
  EXPECT_THROW(readFile(dir.file("missing")), FileSystemError);
}

TEST(ReadFile, RefusesWhatIsNotARegularFileWithoutWaitingOnIt) {
  testing::TempDir dir;
  const std::string fifo = dir.file("pipe");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const struct {
    std::string path;
    std::string text;
  } cases[] = {
      {fifo, "Cannot open file, path = '" + fifo + "' (not a regular file: a pipe, device or socket)"},
      {dir.path(), "Cannot read file, path = '" + dir.path() + "' (OS Error: Is a directory, errno = 21)"},
  };
  for (const auto& c : cases) {
    try {
      readFile(c.path);
      ADD_FAILURE() << "expected a FileSystemError for " << c.path;
    } catch (const FileSystemError& e) {
      EXPECT_NE(std::string(e.what()).find(c.text), std::string::npos) << e.what();
    }
  }
}

}  // namespace
}  // namespace zentrik
