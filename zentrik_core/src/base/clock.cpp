/*
 * Folds a POSIX timespec into one number, widening the seconds to 64 bits before they are
 * multiplied so the product keeps its range.
 */
#include "base/clock.h"

#include <time.h>

namespace zentrik {

int64_t steadyNanos() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

double steadySeconds() { return static_cast<double>(steadyNanos()) / 1e9; }

int64_t wallMicros() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000LL + ts.tv_nsec / 1000;
}

}  // namespace zentrik
