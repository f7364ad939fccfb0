// Tuning a session: every execution path of its precision with up to four of cuBLASLt's
// algorithms each, timed on the synthetic input and checked against the CPU reference; the
// fastest agreeing candidate wins. The tuning cache can supply the choice after one check.
#pragma once

#include <cublasLt.h>

#include <cstdint>
#include <string>
#include <vector>

#include "gemm_path.h"
#include "json_value.h"
#include "session.h"

namespace zk {

struct HeuristicAlgo {
  cublasLtMatmulAlgo_t algo{};
  uint64_t workspace_bytes = 0;
};

// The soft time budget of a tuning, in seconds.
inline constexpr double kTuningBudgetSeconds = 20.0;

// Step 10 of opening: chooses path, algo, algo_id and candidates_json, leaves the plan and the
// weights on the chosen path, releases the host copy of the weights and writes the tuning cache.
// `budget_seconds` bounds the timing softly (kTuningBudgetSeconds in the export).
void tune_session(CublasLtSession& session, const JsonValue& variant, const JsonValue& options,
                  double budget_seconds = kTuningBudgetSeconds);

// Destroys the session's layouts and descriptors and builds them for `path`.
void build_matmul_plan(CublasLtSession& session, const GemmPath& path);

// Up to four heuristic results for the session's current plan whose state is success; empty
// when the query fails.
std::vector<HeuristicAlgo> heuristic_algos(const CublasLtSession& session,
                                           cublasLtMatmulPreference_t preference);

// cuBLASLt's id of an algorithm, -1 when it gives none.
int32_t algo_id_of(const cublasLtMatmulAlgo_t& algo);

// The 64 algorithm bytes as 128 lower-case hexadecimal digits.
std::string algo_hex(const cublasLtMatmulAlgo_t& algo);

// Frees the host copy of the weights (an empty list afterwards).
void release_host_weights(CublasLtSession& session);

// The matmul preference of a tuning, destroyed on every way out.
class MatmulPreference {
 public:
  explicit MatmulPreference(const CublasLtSession& session);
  MatmulPreference(const MatmulPreference&) = delete;
  MatmulPreference& operator=(const MatmulPreference&) = delete;
  ~MatmulPreference();
  cublasLtMatmulPreference_t get() const { return preference_; }

 private:
  cublasLtMatmulPreference_t preference_ = nullptr;
};

}  // namespace zk
