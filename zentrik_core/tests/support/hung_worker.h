// A measuring worker that hangs, for the tests of what stops and quitting do with one: it never
// sends a line, ignores SIGTERM, "quit" and the end of its input, and ends only when it is killed.
// Also the processes a test looks for around it: the worker itself by its program's path, and the
// helper library's watchdog that ties it to the program that started it.
#pragma once

#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "test_support.h"

namespace zentrik::testing {

// Writes the hung worker into `folder` as an executable program "hung-worker" and gives its path.
inline std::string writeHungWorker(const std::string& folder) {
  const std::string path = folder + "/hung-worker";
  writeBytes(path, std::string("#!") + pythonPath() +
                       "\n"
                       "import os, signal\n"
                       "signal.signal(signal.SIGTERM, signal.SIG_IGN)\n"
                       "while os.read(0, 65536):\n"
                       "    pass\n"
                       "while True:\n"
                       "    signal.pause()\n");
  ::chmod(path.c_str(), 0755);
  return path;
}

// The process ids in /proc (at most 100000 of them).
inline std::vector<pid_t> processIds() {
  std::vector<pid_t> ids;
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return ids;
  while (dirent* entry = ::readdir(proc)) {
    const pid_t pid = static_cast<pid_t>(std::atoi(entry->d_name));
    if (pid > 0) ids.push_back(pid);
    if (ids.size() >= 100000) break;
  }
  ::closedir(proc);
  return ids;
}

// The live processes (zombies left out) whose command line holds `word` as one of its arguments.
inline std::vector<pid_t> processesWithArgument(const std::string& word) {
  std::vector<pid_t> found;
  for (pid_t pid : processIds()) {
    const std::string dir = "/proc/" + std::to_string(pid);
    std::ifstream stat(dir + "/stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    const auto close = line.rfind(')');
    if (close == std::string::npos || close + 2 >= line.size() || line[close + 2] == 'Z') continue;
    std::ifstream cmdline(dir + "/cmdline");
    const std::string args((std::istreambuf_iterator<char>(cmdline)),
                           std::istreambuf_iterator<char>());
    size_t start = 0;
    while (start < args.size()) {
      size_t end = args.find('\0', start);
      if (end == std::string::npos) end = args.size();
      if (args.compare(start, end - start, word) == 0) {
        found.push_back(pid);
        break;
      }
      start = end + 1;
    }
  }
  return found;
}

// The watchdog process that holds a pidfd of `child`, found through /proc.
inline std::optional<pid_t> watchdogOf(pid_t child) {
  for (pid_t pid : processIds()) {
    const std::string dir = "/proc/" + std::to_string(pid);
    std::ifstream comm(dir + "/comm");
    std::string name;
    if (!std::getline(comm, name) || name != "zkn-watchdog") continue;
    DIR* fds = ::opendir((dir + "/fdinfo").c_str());
    if (fds == nullptr) continue;
    bool holds = false;
    while (dirent* fd = ::readdir(fds)) {
      std::ifstream info(dir + "/fdinfo/" + fd->d_name);
      for (std::string line; !holds && std::getline(info, line);)
        holds = line == "Pid:\t" + std::to_string(child);
    }
    ::closedir(fds);
    if (holds) return pid;
  }
  return std::nullopt;
}

// Whether the process is still there and not a zombie.
inline bool running(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  const auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
}

}  // namespace zentrik::testing
