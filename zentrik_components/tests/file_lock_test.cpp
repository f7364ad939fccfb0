#include "file_lock.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "base/errors.h"
#include "planted_store.h"
#include "probe_process.h"
#include "test_support.h"

namespace zentrik {
namespace {

namespace fs = std::filesystem;

TEST(StoreLock, CreatesTheStoreFolderAndTheLockFile) {
  testing::TempDir data;
  const std::string path = data.path() + "/store/lock";
  std::optional<StoreLock> lock = StoreLock::tryAcquire(path);
  ASSERT_TRUE(lock);
  EXPECT_EQ(lock->path(), path);
  EXPECT_TRUE(fs::is_regular_file(path));
  EXPECT_EQ(fs::file_size(path), 0u);
}

TEST(StoreLock, ASecondHolderInTheSameProcessIsRefused) {
  testing::TempDir data;
  const std::string path = data.path() + "/store/lock";
  std::optional<StoreLock> first = StoreLock::tryAcquire(path);
  ASSERT_TRUE(first);

  // The same path is refused before the file is touched: a deleted lock file stays deleted.
  fs::remove(path);
  EXPECT_FALSE(StoreLock::tryAcquire(path));
  EXPECT_FALSE(fs::exists(path));
  first->release();

  // Another spelling of the same file passes the held paths and is refused by the operating
  // system: the lock belongs to the open handle, not to the process.
  std::optional<StoreLock> again = StoreLock::tryAcquire(path);
  ASSERT_TRUE(again);
  EXPECT_FALSE(StoreLock::tryAcquire(data.path() + "/store/./lock"));
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND);
  ASSERT_GE(fd, 0);
  struct flock probe {};
  probe.l_type = F_WRLCK;
  probe.l_whence = SEEK_SET;
  EXPECT_NE(::fcntl(fd, F_OFD_SETLK, &probe), 0);
  ::close(fd);  // closing another handle of the file leaves the lock in place
  EXPECT_FALSE(StoreLock::tryAcquire(data.path() + "/store/./lock"));

  again->release();
  again->release();  // a released lock stays released
  EXPECT_TRUE(StoreLock::tryAcquire(data.path() + "/store/./lock"));
  EXPECT_TRUE(StoreLock::tryAcquire(path));  // the one above ended with its scope
}

TEST(StoreLock, ExcludesOtherProcessesUntilTheHolderDies) {
  testing::TempDir data;
  const std::string path = data.path() + "/store/lock";
  testing::ProbeProcess holder({"store-lock", path});
  ASSERT_TRUE(holder.started());
  ASSERT_EQ(holder.readLine(), "held");
  EXPECT_FALSE(StoreLock::tryAcquire(path));
  EXPECT_FALSE(StoreLock::tryAcquire(path));  // a refusal forgets the path again

  ASSERT_TRUE(holder.kill());
  std::optional<StoreLock> lock = StoreLock::tryAcquire(path);
  ASSERT_TRUE(lock);

  testing::ProbeProcess other({"store-lock", path});
  ASSERT_TRUE(other.started());
  EXPECT_EQ(other.readLine(), "busy");
  EXPECT_EQ(other.finish(), 0);

  lock->release();
  testing::ProbeProcess next({"store-lock", path});
  ASSERT_TRUE(next.started());
  EXPECT_EQ(next.readLine(), "held");
}

TEST(StoreLock, AFolderThatCannotBeMadeReadsAsBusy) {
  testing::TempDir data;
  testing::writeBytes(data.path() + "/store", "a file where the folder belongs");
  EXPECT_FALSE(StoreLock::tryAcquire(data.path() + "/store/lock"));
  fs::remove(data.path() + "/store");
  EXPECT_TRUE(StoreLock::tryAcquire(data.path() + "/store/lock"));  // nothing was left held
}

// Whatever is planted at store/lock, or in place of store, tryAcquire returns at once without
// following or waiting on it, reads as held, and leaves nothing outside changed; with the plant
// gone the lock is free.
TEST(StoreLock, APlantedLockFileReadsAsHeldAtOnce) {
  const std::pair<const char*, testing::Plant> cases[] = {
      {"store/lock", testing::Plant::fifo},
      {"store/lock", testing::Plant::danglingLink},
      {"store/lock", testing::Plant::linkToFile},
      {"store", testing::Plant::linkToFolder},
  };
  for (const auto& [where, what] : cases) {
    SCOPED_TRACE(std::string(where) + " as " + testing::plantName(what));
    testing::TempDir data;
    testing::PlantedStore planted;
    const std::string path = data.path() + "/store/lock";
    const std::string plantedAt = data.path() + "/" + where;
    planted.plant(what, plantedAt);
    std::optional<StoreLock> lock;
    EXPECT_TRUE(testing::returnsWithin(
        std::chrono::seconds(1), [&] { lock = StoreLock::tryAcquire(path); }, [&] { planted.unstick(); }));
    EXPECT_FALSE(lock);
    EXPECT_EQ(planted.outsideChanges(), "");
    lock.reset();
    fs::remove(plantedAt);
    EXPECT_TRUE(StoreLock::tryAcquire(path));
  }
}

class NamedLockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime != nullptr) saved_ = runtime;
    ::setenv("XDG_RUNTIME_DIR", runtime_.path().c_str(), 1);
  }
  void TearDown() override {
    if (saved_)
      ::setenv("XDG_RUNTIME_DIR", saved_->c_str(), 1);
    else
      ::unsetenv("XDG_RUNTIME_DIR");
  }

  testing::TempDir runtime_;
  std::optional<std::string> saved_;
};

TEST_F(NamedLockTest, OneHolderAcrossThreadsAndProcesses) {
  const std::string name = "zentrik-test-" + std::to_string(::getpid());
  EXPECT_EQ(NamedLock::pathFor(name), runtime_.path() + "/" + name + ".lock");
  std::optional<NamedLock> lock = NamedLock::tryAcquire(name);
  ASSERT_TRUE(lock);
  EXPECT_EQ(lock->path(), runtime_.path() + "/" + name + ".lock");
  EXPECT_FALSE(NamedLock::tryAcquire(name));  // a second handle in this process

  testing::ProbeProcess other({"named-lock", name});
  ASSERT_TRUE(other.started());
  EXPECT_EQ(other.readLine(), "busy");
  EXPECT_EQ(other.finish(), 0);

  lock->release();
  testing::ProbeProcess holder({"named-lock", name});
  ASSERT_TRUE(holder.started());
  ASSERT_EQ(holder.readLine(), "held");
  EXPECT_FALSE(NamedLock::tryAcquire(name));
  ASSERT_TRUE(holder.kill());
  EXPECT_TRUE(NamedLock::tryAcquire(name));
  EXPECT_TRUE(fs::exists(runtime_.path() + "/" + name + ".lock"));  // kept for the next holder
}

TEST_F(NamedLockTest, FallsBackToTheTemporaryFolderAndRefusesBadNames) {
  const std::string temp = fs::temp_directory_path().string();
  ::setenv("XDG_RUNTIME_DIR", "relative/dir", 1);
  EXPECT_EQ(NamedLock::pathFor("zentrik"), (fs::path(temp) / "zentrik.lock").string());
  ::unsetenv("XDG_RUNTIME_DIR");
  EXPECT_EQ(NamedLock::pathFor("zentrik"), (fs::path(temp) / "zentrik.lock").string());
  for (const char* bad : {"", ".", "..", "a/b", "../up"})
    EXPECT_THROW(NamedLock::tryAcquire(bad), ArgumentError) << bad;
}

TEST_F(NamedLockTest, ALinkAtTheNameIsNeverFollowed) {
  testing::TempDir elsewhere;
  const std::string target = elsewhere.path() + "/victim";
  testing::writeBytes(target, "keep");
  fs::create_symlink(target, runtime_.path() + "/planted.lock");
  EXPECT_FALSE(NamedLock::tryAcquire("planted"));
  EXPECT_EQ(fs::file_size(target), 4u);
}

}  // namespace
}  // namespace zentrik
