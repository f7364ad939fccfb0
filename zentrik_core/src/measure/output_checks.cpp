/*
 * Compares outputs by direction rather than bit by bit, and infers the float precision a GPU
 * really used from the SNR it reached.
 */
#include "measure/output_checks.h"

#include <cmath>
#include <string_view>

namespace zentrik {

namespace {

// Reads b up to a's length, so the caller must have found the shapes equal first.
bool floatOutputsMatch(const NDArray& a, const NDArray& b) {
  const size_t n = a.size();
  double dot = 0.0, aa = 0.0, bb = 0.0;
  for (size_t i = 0; i < n; ++i) {
    const double x = a.getDouble(i), y = b.getDouble(i);
    dot += x * y;
    aa += x * x;
    bb += y * y;
  }
  const double product = std::sqrt(aa) * std::sqrt(bb);
  if (product != 0.0) return dot / product >= 0.999;  // false for a NaN cosine
  // Reached when a norm is 0, through zeros, an empty array or squares too small for a double. No
  // cosine exists then, so elements must be equal; two empty arrays match.
  for (size_t i = 0; i < n; ++i)
    if (!(a.getDouble(i) == b.getDouble(i))) return false;
  return true;
}

}  // namespace

bool sameOutput(const ArrayMap& kept, const ArrayMap& rerun) {
  bool shared = false;
  for (const auto& [name, a] : kept) {
    const NDArray* b = rerun.find(name);
    if (b == nullptr) continue;
    shared = true;
    if (a.shape() != b->shape()) return false;
    if (!a.dtype().isFloat()) continue;
    if (!floatOutputsMatch(a, *b)) return false;
  }
  return shared;
}

std::optional<std::string> cudaMathMismatch(const Target& target, const Workload& workload,
                                            const Variant& variant, std::optional<double> snrDb) {
  // Only the start of the id is compared, so whatever follows the prefix does not matter.
  if (!snrDb || workload.kind != "peak" || !target.id().starts_with("onnxruntime:cuda"))
    return std::nullopt;
  if (variant.precision == "fp32" && *snrDb < 69.0) return "ran as TF32";
  if (variant.precision == "tf32" && *snrDb >= 69.0) return "ran as FP32";
  return std::nullopt;
}

}  // namespace zentrik
