// Helpers of the cuBLASLt library's tests: driver processes over the shared library, the test
// library's configuration, and GEMM model files made on the spot.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace zk::testing {

// The test library (a variant name such as "zkfake_cuda_no_cublaslt" picks another build).
std::string fake_library(const std::string& variant = "zkfake_cuda");

struct DriverRun {
  int exit_code = -1;
  std::vector<std::pair<std::string, std::string>> lines;  // label, rest of the line

  // The rest of every line labelled `label`, in order.
  std::vector<std::string> all(const std::string& label) const;
  // The rest of the only line labelled `label` (fails the test when there is not exactly one).
  std::string one(const std::string& label) const;
};

// Runs the driver on `library` with `commands` in a fresh process whose environment adds
// `env` (name, value). Waits at most two minutes; a driver still running then is killed.
DriverRun run_driver(const std::vector<std::string>& commands,
                     const std::map<std::string, std::string>& env = {},
                     const std::string& library = ZK_CUBLASLT_LIBRARY);

// The same with the test library configured: ZKFAKE_LIB and ZKFAKE_CUDA_CONFIG are set, and
// a configure command naming the test library comes first.
DriverRun run_with_fake(const std::vector<std::string>& commands,
                        const std::string& fake_config = "{}",
                        const std::string& variant = "zkfake_cuda");

// A GEMM model file: the header line (padded with blanks to `data_offset` when that is larger)
// followed by `payload`.
std::string gemm_file(const std::string& header, const std::string& payload);

// A valid GEMM file of the precision, shape [m, k, layers], with weight bytes counting up.
std::string valid_gemm(const std::string& precision, int m, int k, int layers);

// A JSON string literal of `text` (quotes and backslashes escaped).
std::string quoted(const std::string& text);

}  // namespace zk::testing
