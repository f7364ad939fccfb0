// The physical limit of the moment: a bare multiply-add loop of our own on every CPU this process
// may use, for int8 (u8 x s8 dot products, as the runtime's int8 matrix kernels issue them) and
// for float32 (fused multiply-add).
#pragma once

#include <string>

namespace zk_bench {

enum class BareKind { int8, fp32 };

struct BareResult {
  double tops = 0;     // operations (2 per multiply-add) per second, in units of 1e12
  std::string kernel;  // the instruction sequence that ran
};

// Runs `threads` threads of the loop for about `seconds` of wall time; the threads are not
// pinned, so they share the process's CPU mask with whatever else runs there.
BareResult runBareLoop(BareKind kind, int threads, double seconds);

}  // namespace zk_bench
