/*
 * Plants links and pipes in a folder under test and checks afterwards what the tested code did
 * with them. Links lead to one outside file whose type, mode and bytes are compared with their
 * starting values. Pipes are remembered when made, because returnsWithin needs their paths to free
 * a call that blocks on one. The free functions check that a path holds a regular file itself and
 * not a link to one.
 */
#include "planted_files.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace zentrik::testing {
namespace {

namespace fs = std::filesystem;

// A bare file name has an empty parent, which create_directories would reject; folders that
// already exist are accepted.
void makeParent(const std::string& path) {
  const fs::path parent = fs::path(path).parent_path();
  if (!parent.empty()) fs::create_directories(parent);
}

// Opening follows links, and a file that cannot be opened reads as empty.
std::string contentOf(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// How many times a stuck call is released before the test program gives up on it.
constexpr int kReleases = 200;

}  // namespace

PlantedFiles::PlantedFiles() : outside_(outsideDir_.file("victim.txt")) {
  std::signal(SIGPIPE, SIG_IGN);
  writeBytes(outside_, kOutsideBytes);
  // The mode is set explicitly because the one a new file gets depends on the umask.
  if (::chmod(outside_.c_str(), kOutsideMode) != 0)
    ADD_FAILURE() << "cannot set the mode of " << outside_;
}

void PlantedFiles::link(const std::string& path) const {
  makeParent(path);
  // Throws when something already exists at the path, so a link has to be planted before the
  // tested code writes there.
  fs::create_symlink(outside_, path);
}

void PlantedFiles::fifo(const std::string& path) {
  makeParent(path);
  if (::mkfifo(path.c_str(), 0600) != 0) ADD_FAILURE() << "cannot make a pipe at " << path;
  fifos_.push_back(path);
}

::testing::AssertionResult PlantedFiles::outsideUntouched() const {
  struct stat info;
  // lstat looks at the path itself, so a link put in the file's place is noticed even if its
  // target has the same content.
  if (::lstat(outside_.c_str(), &info) != 0 || !S_ISREG(info.st_mode))
    return ::testing::AssertionFailure() << "the outside file is gone or no longer a file";
  // The mask drops the file type bits and keeps the permissions with setuid, setgid and sticky.
  if ((info.st_mode & 07777) != kOutsideMode)
    return ::testing::AssertionFailure()
           << "the outside file's mode is now 0" << std::oct << (info.st_mode & 07777);
  const std::string now = contentOf(outside_);
  if (now != kOutsideBytes)
    return ::testing::AssertionFailure() << "the outside file now holds \"" << now << "\"";
  return ::testing::AssertionSuccess();
}

bool PlantedFiles::returnsWithin(std::chrono::milliseconds bound,
                                 const std::function<void()>& call) const {
  // The task stores an exception from the call in the future, where it would otherwise end the
  // program from the runner thread.
  std::packaged_task<void()> task(call);
  std::future<void> done = task.get_future();
  std::thread runner(std::move(task));
  const bool inTime = done.wait_for(bound) == std::future_status::ready;
  if (!inTime) {
    ADD_FAILURE() << "the call did not return within " << bound.count() << " ms";
    // Repeats because a call may block again on another open or read. With one pipe a round takes
    // about 20 + 50 ms, so 200 rounds give up after roughly 14 seconds.
    for (int i = 0;
         i < kReleases && done.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready;
         ++i) {
      for (const std::string& pipe : fifos_) {
        // On Linux, opening a pipe for reading and writing supplies both ends, which wakes an open
        // blocked in either direction. The pause lets the stuck thread get through before the
        // close, which then gives a reader end of file.
        const int fd = ::open(pipe.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        if (fd >= 0) ::close(fd);
      }
      done.wait_for(std::chrono::milliseconds(50));
    }
    if (done.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready) {
      // The call holds references into the test; nothing can end it safely but the program.
      std::fprintf(stderr, "a call stuck on a planted file could not be released\n");
      // Skips destructors and exit handlers, which would otherwise run while the stuck thread
      // still uses the test's objects.
      std::_Exit(1);
    }
  }
  runner.join();
  try {
    // Rethrows what the call threw, on the test's own thread; this adds a failure but leaves the
    // returned value alone.
    done.get();
  } catch (const std::exception& error) {
    ADD_FAILURE() << "the call threw: " << error.what();
  }
  // Decided before any release, so a call that had to be freed still gives false.
  return inTime;
}

::testing::AssertionResult isOwnFile(const std::string& path) {
  struct stat info;
  if (::lstat(path.c_str(), &info) != 0)
    return ::testing::AssertionFailure() << path << " is missing";
  if (!S_ISREG(info.st_mode))
    return ::testing::AssertionFailure() << path << " is not a regular file of its own";
  return ::testing::AssertionSuccess();
}

::testing::AssertionResult isOwnFileWith(const std::string& path, const std::string& bytes) {
  ::testing::AssertionResult own = isOwnFile(path);
  // The type is checked before reading, since contentOf would follow a link or block on a pipe.
  if (!own) return own;
  const std::string now = contentOf(path);
  if (now != bytes)
    return ::testing::AssertionFailure()
           << path << " holds \"" << now << "\", not \"" << bytes << "\"";
  return ::testing::AssertionSuccess();
}

}  // namespace zentrik::testing
