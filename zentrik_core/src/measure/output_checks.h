// Two checks of a measurement's outputs: whether the outputs kept from the timed loop match a
// re-run of the same inputs, and whether a CUDA GPU ran a peak test in another float precision
// than its variant asks for.
#pragma once

#include <optional>
#include <string>

#include "arrays/ndarray.h"
#include "suite/suite.h"
#include "suite/target.h"

namespace zentrik {

// Whether `kept` matches `rerun`, output by output in the order of `kept`. An output that the
// re-run does not have is passed over, but when the two share no output name at all they
// differ. A shared output differs when its shapes differ; integer outputs (by the kept array's
// type) are not compared further. Float outputs differ when their cosine is below 0.999 or not
// a number (a NaN anywhere makes it so); when one of them is all zeros, they differ unless
// every element pair is exactly equal.
bool sameOutput(const ArrayMap& kept, const ArrayMap& rerun);

// "ran as TF32" when an fp32 variant of a peak workload on an ONNX Runtime CUDA target reaches
// an SNR below 69.0 dB, "ran as FP32" when a tf32 variant reaches at least 69.0 dB; none
// otherwise and without an SNR.
std::optional<std::string> cudaMathMismatch(const Target& target, const Workload& workload,
                                            const Variant& variant, std::optional<double> snrDb);

}  // namespace zentrik
