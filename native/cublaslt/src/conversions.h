// Element conversions between the host's float32 tensors and the device formats of the five
// precisions, and the element reader of the CPU reference.
#pragma once

#include <cstdint>
#include <vector>

#include "session.h"

namespace zk {

float half_to_float(uint16_t half);
uint16_t float_to_half(float value);
double fp8_e4m3_to_float(uint8_t byte);
uint8_t float_to_fp8_e4m3(float value);
// float32 to bfloat16 by rounding to nearest even; infinities and NaNs are cut, never rounded.
uint16_t float_to_bf16(float value);
float bf16_to_float(uint16_t word);
// float32 rounded to TF32 (10 mantissa bits, nearest even); infinities and NaNs unchanged.
float round_tf32(float value);

// The transpose of a rows × columns row-major matrix of `element` bytes per element, as a
// columns × rows row-major matrix.
void transpose_copy(const uint8_t* source, uint8_t* destination, uint64_t rows, uint64_t columns,
                    uint64_t element);

// Converts the M·K input elements (float32, or float16 on an fp16 session) to the device format
// at `destination` (act_bytes bytes). Throws "cublaslt: input must be float32".
void encode_input(const CublasLtSession& session, const void* data, int32_t dtype,
                  uint8_t* destination);

// The chain's output as the caller sees it: raw float16 for fp16 sessions, float32 otherwise.
void decode_output(const CublasLtSession& session, const uint8_t* bytes, std::vector<uint8_t>& out);

// One device-format element as a real number, times `scale` for fp8 and a8w8.
double read_element(const CublasLtSession& session, const uint8_t* data, uint64_t index,
                    double scale);

}  // namespace zk
