// The monotonic clock of the measuring loops, in exact integer nanoseconds.
#pragma once

#include <time.h>

#include <cstdint>

namespace zk {

inline int64_t monotonic_ns() {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

}  // namespace zk
