/*
 * Maps a precision to an ordered list of candidate paths, each pairing an operand layout with the
 * place its ReLU runs. The lists are function-local statics, built on first use, so the returned
 * reference stays valid between calls.
 */
#include "gemm_path.h"

#include "session.h"

namespace zk {

const std::vector<GemmPath>& path_table(int32_t precision) {
  static const std::vector<GemmPath> wide = {{"tn-swap-relu", kTnSwap, kReluEpilogue},
                                             {"nn-row-relu", kNnRow, kReluEpilogue}};
  static const std::vector<GemmPath> fp8 = {{"tn-swap-relu", kTnSwap, kReluEpilogue},
                                            {"tn-swap-gpu-relu", kTnSwap, kReluGpu},
                                            {"tn-mixed-relu", kTnMixed, kReluEpilogue},
                                            {"tn-mixed-host-relu", kTnMixed, kReluHost},
                                            {"tn-col-host-relu", kTnCol, kReluHost}};
  // No a8w8 path uses the epilogue: ReLU runs as a separate step on the GPU or the host.
  static const std::vector<GemmPath> a8w8 = {{"tn-swap-gpu-relu", kTnSwap, kReluGpu},
                                             {"tn-mixed-gpu-relu", kTnMixed, kReluGpu},
                                             {"tn-mixed-host-relu", kTnMixed, kReluHost},
                                             {"tn-col-host-relu", kTnCol, kReluHost},
                                             {"nn-row-host-relu", kNnRow, kReluHost}};
  // A precision other than fp8 and a8w8 falls through to the wide list; an unknown value raises no
  // error.
  if (precision == kFp8) return fp8;
  if (precision == kA8w8) return a8w8;
  return wide;
}

}  // namespace zk
