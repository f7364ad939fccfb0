// Runs one thing the tests need in a process of their own:
//   probe store-lock <path>   acquires the store lock, prints "held" or "busy", then waits for
//                             its standard input to close (or to be killed)
//   probe named-lock <name>   the same with the named lock
//   probe driver              prints "present" or "absent" and, when present, whether the
//                             loaded library is the tests' stand-in ("stand-in") and stays loaded
//   probe fetch-tmpfs <dir> <KiB> <base url> <CA file> <free: probe|none> <sha> <size> <gz size>
//                     <gz sha>
//                             in a mount namespace of its own, mounts a tmpfs of <KiB> on <dir>,
//                             fetches that one file object into the store of <dir>/data and
//                             prints the outcome ("ok" or the failure's text), then "part <bytes>"
//                             or "part none"; exits 77 when the namespace or mount is refused
#include <dlfcn.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <string>

#include "downloader.h"
#include "file_lock.h"
#include "nvidia_components.h"

namespace {

template <typename Lock>
int holdUntilInputEnds(const std::optional<Lock>& lock) {
  std::cout << (lock ? "held" : "busy") << std::endl;
  char byte;
  while (::read(0, &byte, 1) > 0) {
  }
  return 0;
}

int fetchIntoTmpfs(char** argv) {
  const std::string dir = argv[2];
  if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
      ::mount("tmpfs", dir.c_str(), "tmpfs", 0, (std::string("size=") + argv[3] + "k").c_str()) != 0) {
    std::cout << "refused" << std::endl;
    return 77;
  }
  const zentrik::ComponentStore store = zentrik::ComponentStore::builtIn(dir + "/data");
  zentrik::FetcherSettings settings;
  settings.pause = std::chrono::milliseconds(10);
  settings.http.caFile = argv[5];
  if (std::string(argv[6]) == "probe") {
    settings.freeBytes = [](const std::string& path) -> std::optional<int64_t> {
      struct statvfs info {};
      if (::statvfs(path.c_str(), &info) != 0) return std::nullopt;
      return static_cast<int64_t>(info.f_bavail) * static_cast<int64_t>(info.f_frsize);
    };
  } else {
    settings.freeBytes = [](const std::string&) { return std::nullopt; };
  }
  zentrik::Component component;
  component.sha = argv[7];
  component.kind = "file";
  component.size = std::stoll(argv[8]);
  component.gzSize = std::stoll(argv[9]);
  component.gzSha = argv[10];
  zentrik::MissingSet missing;
  missing.files.push_back({store.packDir() + "/w/f.bin", component});
  zentrik::ComponentFetcher fetcher(store, std::string(argv[4]), settings);
  try {
    fetcher.fetch(missing, {});
    std::cout << "ok" << std::endl;
  } catch (const std::exception& error) {
    std::cout << error.what() << std::endl;
  }
  struct stat info {};
  const std::string part = store.downloadsDir() + "/" + component.gzSha + ".part";
  if (::stat(part.c_str(), &info) == 0)
    std::cout << "part " << info.st_size << std::endl;
  else
    std::cout << "part none" << std::endl;
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string what = argc > 1 ? argv[1] : "";
  if (what == "store-lock" && argc == 3)
    return holdUntilInputEnds(zentrik::StoreLock::tryAcquire(argv[2]));
  if (what == "named-lock" && argc == 3)
    return holdUntilInputEnds(zentrik::NamedLock::tryAcquire(argv[2]));
  if (what == "driver" && argc == 2) {
    if (!zentrik::nvidiaDriverPresent()) {
      std::cout << "absent" << std::endl;
      return 0;
    }
    void* loaded = ::dlopen("libcuda.so.1", RTLD_NOW | RTLD_NOLOAD);
    const bool standIn = loaded != nullptr && ::dlsym(loaded, "zk_fake_cuda_driver") != nullptr;
    std::cout << "present" << (standIn ? " stand-in" : "") << std::endl;
    return 0;
  }
  if (what == "fetch-tmpfs" && argc == 11) return fetchIntoTmpfs(argv);
  std::cerr << "usage: probe store-lock <path> | named-lock <name> | driver" << std::endl;
  return 2;
}
