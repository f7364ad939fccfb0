/*
 * Exercises atomicWrite and readFile against a real file system, each test in its own temporary
 * directory. Written bytes are read back through readFile, so the first two tests depend on both
 * functions. The failure test narrows process-wide state, the SIGXFSZ handling and the file-size
 * limit, and puts both back before it reads the old file again.
 */
#include "base/atomic_write.h"

#include <csignal>
#include <filesystem>

#include <sys/resource.h>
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
  // The explicit length keeps the NUL and the "nd" after it; built from the bare literal, the
  // string would end at "sec".
  atomicWrite(path, std::string("sec\0nd", 6));
  EXPECT_EQ(readFile(path), std::string("sec\0nd", 6));
  EXPECT_FALSE(std::filesystem::exists(path + ".tmp"));
}

TEST(AtomicWrite, FailureNamesThePathAndKeepsTheOldFile) {
  testing::TempDir dir;
  const std::string path = dir.file("record.json");
  atomicWrite(path, "old");
  // A write past the process's file-size limit fails (EFBIG, the signal ignored).
  const auto oldSignal = std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit limit {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &limit), 0);
  struct rlimit small = limit;
  // Only the soft limit drops, so the process may raise it again afterwards. Two bytes is less
  // than the 14 of "new and longer", so that write cannot complete.
  small.rlim_cur = 2;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  try {
    atomicWrite(path, "new and longer");
    ADD_FAILURE() << "expected a FileSystemError";
  } catch (const FileSystemError& e) {
    EXPECT_NE(std::string(e.what()).find("record.json.tmp"), std::string::npos) << e.what();
  }
  ::setrlimit(RLIMIT_FSIZE, &limit);
  std::signal(SIGXFSZ, oldSignal);
  EXPECT_EQ(readFile(path), "old");
  EXPECT_THROW(readFile(dir.file("missing")), FileSystemError);
}

TEST(ReadFile, RefusesWhatIsNotARegularFileWithoutWaitingOnIt) {
  testing::TempDir dir;
  const std::string fifo = dir.file("pipe");
  // A blocking open of a FIFO for reading waits for a writer, and none ever comes here, so a
  // readFile that waited would hang the test.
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
