/*
 * Checks two pure judgements on finished results: whether a kept output agrees with its re-run,
 * and whether a peak test on CUDA shows the accuracy of another precision than the one asked for.
 * Both tests walk a table of cases, with values placed close to the thresholds.
 */
#include "measure/output_checks.h"

#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "array_cases.h"

namespace zentrik {
namespace {

using testing::arrayOf;
using testing::f32Array;
using testing::mapOf;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Floating-point outputs agree when their cosine reaches the 0.999 threshold, so size does not
// matter but direction does. At least one output name must be shared, or nothing has been shown to
// agree.
TEST(SameOutput, JudgesEachSharedOutput) {
  const ArrayMap base = mapOf({{"y", f32Array({1, 4}, {1, 2, 3, 4})}});
  const ArrayMap zeros = mapOf({{"y", f32Array({1, 4}, {0, 0, 0, 0})}});
  const ArrayMap ints = mapOf({{"k", arrayOf(DType::int64, {3}, {1, 2, 3})}});
  // Against {1, 2, 3, 4}, a last value of 4.1 gives 30.4 / sqrt(30 * 30.81), about 0.9999, and
  // passes; 4.5 gives 32 / sqrt(30 * 34.25), about 0.9983, and fails. A zero vector has no cosine,
  // so two all-zero outputs count as equal and a single one as different. Integer outputs are held
  // to their shape only.
  const struct {
    const char* what;
    ArrayMap kept, rerun;
    bool same;
  } cases[] = {
      {"identical", base, base, true},
      {"cosine just above 0.999", base, mapOf({{"y", f32Array({1, 4}, {1, 2, 3, 4.1})}}), true},
      {"cosine below 0.999", base, mapOf({{"y", f32Array({1, 4}, {1, 2, 3, 4.5})}}), false},
      {"a scaled copy points the same way", base, mapOf({{"y", f32Array({1, 4}, {2, 4, 6, 8})}}),
       true},
      {"float16 against float64", mapOf({{"y", arrayOf(DType::float16, {2}, {0.5, 1})}}),
       mapOf({{"y", arrayOf(DType::float64, {2}, {0.5, 1})}}), true},
      {"both all zero", zeros, zeros, true},
      {"signed zeros are equal", zeros, mapOf({{"y", f32Array({1, 4}, {-0.0, 0, -0.0, 0})}}), true},
      {"all zero against non-zero", zeros, base, false},
      {"non-zero against all zero", base, zeros, false},
      {"integer outputs are not compared", ints,
       mapOf({{"k", arrayOf(DType::int64, {3}, {7, 8, 9})}}), true},
      {"one differing output of several",
       mapOf({{"a", f32Array({2}, {1, 0})}, {"b", f32Array({2}, {1, 0})}}),
       mapOf({{"a", f32Array({2}, {1, 0})}, {"b", f32Array({2}, {0, 1})}}), false},
      {"an output missing from the re-run is passed over",
       mapOf({{"a", f32Array({2}, {1, 0})}, {"b", f32Array({2}, {1, 0})}}),
       mapOf({{"b", f32Array({2}, {1, 0})}}), true},
      // A NaN makes the cosine not a number: the outputs cannot be shown to agree.
      {"NaN in the kept output", mapOf({{"y", f32Array({1, 4}, {1, kNaN, 3, 4})}}), base, false},
      {"NaN in the re-run", base, mapOf({{"y", f32Array({1, 4}, {1, 2, kNaN, 4})}}), false},
      {"NaN against all zero", zeros, mapOf({{"y", f32Array({1, 4}, {0, kNaN, 0, 0})}}), false},
      {"NaN in both, same place", mapOf({{"y", f32Array({2}, {kNaN, 1})}}),
       mapOf({{"y", f32Array({2}, {kNaN, 1})}}), false},
      // Outputs of another size or shape are different outputs, whatever their values.
      {"element counts differ", base, mapOf({{"y", f32Array({1, 5}, {1, 2, 3, 4, 0})}}), false},
      {"shapes differ", base, mapOf({{"y", f32Array({2, 2}, {1, 2, 3, 4})}}), false},
      {"integer shapes differ", ints, mapOf({{"k", arrayOf(DType::int64, {1, 3}, {1, 2, 3})}}),
       false},
      {"no output name in common", base, mapOf({{"z", f32Array({1, 4}, {1, 2, 3, 4})}}), false},
      {"nothing kept", ArrayMap(), base, false},
  };
  for (const auto& c : cases) EXPECT_EQ(sameOutput(c.kept, c.rerun), c.same) << c.what;
}

// The verdict needs a peak workload, the onnxruntime backend, a target key that starts with cuda
// and a known SNR. Lacking one of these, the result is empty.
TEST(CudaMathMismatch, FlagsPeakTestsOnCudaThatRanInAnotherPrecision) {
  auto target = [](std::string backend, std::string key) {
    Target t;
    t.backend = std::move(backend);
    t.key = std::move(key);
    return t;
  };
  const Target cuda = target("onnxruntime", "cuda:0");
  const std::optional<std::string> none;
  // The dividing line is 69 dB, and 69.0 itself counts as full accuracy: fp32 is flagged at 68.9
  // but not at 69.0, and tf32 the other way round. Other precisions such as fp16 are not judged,
  // however low the figure.
  const struct {
    Target target;
    const char* kind;
    const char* precision;
    std::optional<double> snr;
    std::optional<std::string> expected;
  } cases[] = {
      {cuda, "peak", "fp32", 68.9, "ran as TF32"},
      {cuda, "peak", "fp32", 69.0, none},
      {cuda, "peak", "tf32", 69.0, "ran as FP32"},
      {cuda, "peak", "tf32", 68.9, none},
      {cuda, "peak", "fp16", 20.0, none},
      {cuda, "peak", "fp32", std::nullopt, none},
      {cuda, "network", "fp32", 68.9, none},
      {target("onnxruntime", "cudax"), "peak", "fp32", 30.0, "ran as TF32"},
      {target("onnxruntime", "dml:0"), "peak", "fp32", 30.0, none},
      {target("cublaslt", "cuda:0"), "peak", "fp32", 30.0, none},
  };
  for (const auto& c : cases) {
    // Only the fields that the judgement reads are filled in; the rest keep their defaults.
    Workload workload;
    workload.kind = c.kind;
    Variant variant;
    variant.precision = c.precision;
    EXPECT_EQ(cudaMathMismatch(c.target, workload, variant, c.snr), c.expected)
        << c.target.id() << " " << c.kind << " " << c.precision;
  }
}

}  // namespace
}  // namespace zentrik
