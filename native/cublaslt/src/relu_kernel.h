// The GPU ReLU of the 8-bit formats: a PTX module with one entry, zk_relu_s8(p_ptr, p_n), that
// clears every byte of the n bytes at p_ptr whose bit 7 is set. For int8 and FP8 E4M3 values that
// is ReLU (negative values and negative zero become zero).
#pragma once

namespace zk {

extern const char kReluKernelPtx[];

}  // namespace zk
