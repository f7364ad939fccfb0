// Runs one thing the tests need in a process of their own:
//   probe store-lock <path>   acquires the store lock, prints "held" or "busy", then waits for
//                             its standard input to close (or to be killed)
//   probe named-lock <name>   the same with the named lock
//   probe driver              prints "present" or "absent" and, when present, whether the
//                             loaded library is the tests' stand-in ("stand-in") and stays loaded
#include <dlfcn.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <string>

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
  std::cerr << "usage: probe store-lock <path> | named-lock <name> | driver" << std::endl;
  return 2;
}
