// The two clocks of the system: a steady clock for measuring durations and a wall clock in
// microseconds for times shared between processes (box windows, records).
#pragma once

#include <cstdint>

namespace zentrik {

// Monotonic time in integer nanoseconds (CLOCK_MONOTONIC).
int64_t steadyNanos();

// Monotonic time in seconds.
double steadySeconds();

// Wall-clock time in microseconds since the Unix epoch (CLOCK_REALTIME).
int64_t wallMicros();

}  // namespace zentrik
