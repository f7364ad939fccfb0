// The GEMM model file: a JSON header line, then L row-major K x K weight blocks in the
// precision's element format. The loader checks the whole file before it touches the device.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "json_value.h"
#include "session.h"

namespace zk {

// The shape and scales a GEMM file's header gives, checked against the file's length.
struct GemmHeader {
  int32_t m = 0;
  int32_t k = 0;
  int32_t layers = 0;
  uint64_t data_offset = 0;
  uint64_t act_bytes = 0;  // M·K·e
  std::vector<float> x_scales;
  std::vector<float> w_scales;
};

// Reads and checks a whole file's header for a session of `precision` named `precision_name`.
// Throws the loader's texts ("gemm: no header", "gemm: bad header", "gemm: bad shape",
// "gemm: label is not <name>", "gemm: bad size", "gemm: bad x_scales", "gemm: bad w_scales").
// Every size the session and its tensors need is checked to fit in 64 bits.
GemmHeader parse_gemm_header(const std::vector<uint8_t>& file, int32_t precision,
                             const std::string& precision_name);

// The items of the header's first member `key`, as 32-bit floats; throws "gemm: bad <key>"
// unless it is an array of exactly `expected` numbers.
std::vector<float> read_scales(const JsonValue& header, const char* key, size_t expected);

// The whole file at `path` (bytes, no conversion), links followed. Throws "cannot read <path>"
// when it cannot be opened or is not a regular file (a pipe, device or folder fails at once,
// never waited on), or "short read: <path>".
std::vector<uint8_t> read_whole_file(const std::string& path);

// cuMemAlloc_v2 of `bytes`, checked with the label "device memory".
CUdeviceptr device_alloc(CublasLtSession& session, uint64_t bytes);

// Loads the variant's GEMM file into the session: shape, scales, stream, device buffers and the
// host copy of the weights. The session's driver, context (current), precision and
// precision_name must be set.
void load_gemm_model(CublasLtSession& session, const JsonValue& variant);

}  // namespace zk
