// Sessions in the test process itself, over the static library, with the test library standing
// in for the driver and cuBLASLt. The process's driver and target list are loaded once, from the
// test library's default configuration (one device "gpu" of capability 8.9); each test then sets
// the algorithms, failures and counts it needs through zkfake_configure.
#pragma once

#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "json_value.h"
#include "session.h"

namespace zk::testing {

// Configures the test library (see fake_state.h); clears its counts.
void configure_fake(const std::string& json = "{}");

// A member of the test library's "algos" list, algorithm `id`, whose output of a chain of
// `layers` layers agrees with the reference to `db` decibels: each layer's result is scaled by
// the gain g with g^layers = 1 + 10^(-db / 20).
nlohmann::json algo_agreeing_to(int32_t id, double db, int layers);

// The test library's counts (allocations, streams, stream_syncs, matmuls, ...).
nlohmann::json fake_counts();

// A session of `precision` on the GEMM file at `path`, opened up to the ReLU kernel (not tuned).
std::unique_ptr<CublasLtSession> open_untuned(const std::string& precision,
                                              const std::string& path);

// A variant document text for zk_session_open.
std::string variant_json(const std::string& precision, const std::string& path,
                         const std::string& sha256 = "");

// zk_session_open through the export; the error text goes to `error` on failure.
void* open_export(const std::string& variant, const std::string& options, std::string* error);

}  // namespace zk::testing
