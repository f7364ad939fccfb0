// The tuning cache: a small JSON file per model, GPU, cuBLASLt build and driver in the data
// folder, holding the path and algorithm a full tuning chose.
#pragma once

#include <string>
#include <vector>

#include "json_value.h"
#include "session.h"
#include "tuning.h"

namespace zk {

// <data_dir>/cublaslt-<sha256>.<uuid>.<cuBLASLt version>.<driver version>.json, or "" when the
// options give no data folder or the variant no digest of 64 hexadecimal digits.
std::string tuning_cache_path(const CublasLtSession& session, const JsonValue& variant,
                              const JsonValue& options);

// What tuning needs to check a recorded choice: the synthetic input, the sampled rows, the
// reference and an output buffer.
struct AccuracyCheck {
  std::vector<uint8_t> input;
  std::vector<int64_t> rows;
  std::vector<double> reference;
  std::vector<uint8_t> output;
};

// Takes the choice from the file when its path is in the session's table, the heuristic still
// offers its algorithm and one run of it passes the accuracy gate: then path, plan, weights,
// algo, algo_id and candidates_json are set and the result is true. Any problem gives false; a
// link, pipe or folder at the file's name is no cache file (never followed or waited on).
bool take_cached_choice(CublasLtSession& session, const std::string& file,
                        const MatmulPreference& preference, AccuracyCheck& check);

// Writes the session's choice to `file` through <file>.tmp (made new, never through a link),
// fsync and rename; outcomes ignored.
void write_tuning_cache(const CublasLtSession& session, const std::string& file);

}  // namespace zk
