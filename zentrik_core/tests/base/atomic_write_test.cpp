#include "base/atomic_write.h"

#include <filesystem>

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

}  // namespace
}  // namespace zentrik
