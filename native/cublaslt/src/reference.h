// The accuracy check of tuning: a deterministic input, a double-precision CPU reference of the
// chain for a few sampled rows, and the signal-to-error measure in decibels.
#pragma once

#include <cstdint>
#include <vector>

#include "session.h"

namespace zk {

// A candidate agrees with the reference when its measure is at least this.
inline constexpr double kAccuracyGateDb = 15.0;

// M·K xorshift32 values in [-1, 1] (scaled for fp8 and a8w8), in the device format.
std::vector<uint8_t> synthetic_input(const CublasLtSession& session);

// The R = min(M, 8) rows ⌊M·b / R⌋ that the reference covers.
std::vector<int64_t> sampled_rows(int32_t m);

// The chain's expected output for the sampled rows of `input` (R×K doubles, row by row), each
// layer rounded as the device stores it. Reads the session's host copy of the weights.
std::vector<double> reference_forward(const CublasLtSession& session, const uint8_t* input,
                                      std::vector<int64_t>& rows);

// The device output as M·K floats (fp16's half words widened).
std::vector<float> output_as_float32(const CublasLtSession& session, const uint8_t* output);

// 10·log10(signal / error) over the sampled rows: 200 for no error, -200 for a non-finite output.
double measure_ref_db(const CublasLtSession& session, const uint8_t* output,
                      const std::vector<int64_t>& rows, const std::vector<double>& reference);

}  // namespace zk
