// Files planted in a data folder's store as an attacker would plant them, and what must hold
// afterwards: links to a file outside the data folder (whose bytes stay as they were), links to
// an outside folder (which keeps exactly what it was given), dangling links into the outside
// folder (whose targets never appear) and FIFOs (on which no call may wait for ever).
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "base/atomic_write.h"
#include "test_support.h"

namespace zentrik::testing {

enum class Plant {
  linkToFile,    // a link to the outside file
  danglingLink,  // a link to a name in the outside folder that does not exist
  linkToFolder,  // a link to the outside folder
  fifo,          // a named pipe
};

inline const char* plantName(Plant what) {
  switch (what) {
    case Plant::linkToFile: return "a link to a file outside";
    case Plant::danglingLink: return "a dangling link";
    case Plant::linkToFolder: return "a link to a folder outside";
    case Plant::fifo: return "a FIFO";
  }
  return "?";
}

// Runs `call` on a thread of its own and waits at most `limit` for it; true when it returned in
// that time. A call still running then is freed: `unstick` runs again and again until the call
// returns (a minute at most; past that the test program ends here instead of hanging). What the
// call throws is thrown here.
inline bool returnsWithin(std::chrono::milliseconds limit, const std::function<void()>& call,
                          const std::function<void()>& unstick) {
  std::promise<void> done;
  std::future<void> finished = done.get_future();
  std::exception_ptr failure;
  std::thread runner([&] {
    try {
      call();
    } catch (...) {
      failure = std::current_exception();
    }
    done.set_value();
  });
  const bool inTime = finished.wait_for(limit) == std::future_status::ready;
  for (int i = 0; i < 600 && finished.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready; ++i) {
    unstick();
    finished.wait_for(std::chrono::milliseconds(100));
  }
  if (finished.wait_for(std::chrono::seconds(1)) != std::future_status::ready) {
    std::fprintf(stderr, "a call is still blocked a minute after it was freed\n");
    std::_Exit(1);
  }
  runner.join();
  if (failure) std::rethrow_exception(failure);
  return inTime;
}

class PlantedStore {
 public:
  PlantedStore() {
    writeBytes(victim(), victimBytes());
    std::filesystem::create_directory(outsideFolder());
  }

  // The file outside whose bytes must not change, and those bytes.
  std::string victim() const { return outside_.file("victim"); }
  static std::string victimBytes() { return "the user's own file, which no download may touch\n"; }
  // The outside folder that must keep exactly the files seeded into it.
  std::string outsideFolder() const { return outside_.file("folder"); }
  // Puts a file of `bytes` at `relative` in the outside folder.
  void seed(const std::string& relative, const std::string& bytes) {
    const std::filesystem::path path = std::filesystem::path(outsideFolder()) / relative;
    std::filesystem::create_directories(path.parent_path());
    writeBytes(path.string(), bytes);
    seeded_[relative] = bytes;
  }

  // Plants `what` at `path`, making its parent folders first.
  void plant(Plant what, const std::string& path) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    switch (what) {
      case Plant::linkToFile:
        std::filesystem::create_symlink(victim(), path);
        break;
      case Plant::danglingLink: {
        const std::string target = outside_.file("absent" + std::to_string(absent_.size()));
        absent_.push_back(target);
        std::filesystem::create_symlink(target, path);
        break;
      }
      case Plant::linkToFolder:
        std::filesystem::create_directory_symlink(outsideFolder(), path);
        break;
      case Plant::fifo:
        if (::mkfifo(path.c_str(), 0600) != 0) throw std::runtime_error("mkfifo " + path);
        fifos_.push_back(path);
        break;
    }
  }

  // What changed outside the data folder, or "" when nothing did.
  std::string outsideChanges() const {
    std::string changes;
    if (readFile(victim()) != victimBytes()) changes += "the outside file changed; ";
    std::map<std::string, std::string> found;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(outsideFolder())) {
      const std::string relative = entry.path().lexically_relative(outsideFolder()).string();
      if (entry.is_symlink() || !(entry.is_regular_file() || entry.is_directory()))
        changes += relative + " was planted; ";
      else if (entry.is_regular_file())
        found[relative] = readFile(entry.path().string());
      else if (std::filesystem::is_empty(entry.path()))
        changes += relative + "/ was made; ";
    }
    if (found != seeded_) changes += "the outside folder's files changed; ";
    for (const std::string& target : absent_)
      if (std::filesystem::exists(std::filesystem::symlink_status(target)))
        changes += target + " was made; ";
    return changes;
  }

  // One round of freeing a call that waits on a planted FIFO: each is opened from the other end
  // (which ends a wait in open), drained for a moment (which ends a wait in write) and closed
  // (which ends a wait in read).
  void unstick() const {
    std::vector<int> ends;
    for (const std::string& fifo : fifos_) {
      const int fd = ::open(fifo.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
      if (fd >= 0) ends.push_back(fd);
    }
    for (int i = 0; i < 10; ++i) {
      char buffer[65536];
      for (int fd : ends)
        while (::read(fd, buffer, sizeof buffer) > 0) {
        }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    for (int fd : ends) ::close(fd);
  }

 private:
  TempDir outside_;
  std::vector<std::string> fifos_;
  std::vector<std::string> absent_;
  std::map<std::string, std::string> seeded_;
};

}  // namespace zentrik::testing
