// What the worker tests share: a workload pack over the fake libraries' models, job messages,
// and a reader of protocol lines with a bound on every wait.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "json/json.h"
#include "measure/measure_config.h"
#include "arrays/ndarray.h"

namespace zentrik::testing {

// Every wait of a worker test ends after this long, so a hang fails the test instead of CI.
inline constexpr std::chrono::seconds kWorkerWait{30};

// The input of workload "w" (x, float32 [1, 4]); its reference is y = x, what the fake's
// identity model answers.
NDArray workerInput();

// Writes <dir>/manifest.json and its arrays. Workload "w" (2e9 operations per inference, gate
// min_snr_db 40, reference y = x) has the variants "w.identity" and "w.failing" (fake models;
// their files need not exist) in format `format`; workload "bare" has the identity variant
// "bare.identity" and no operation count and no reference.
void writeWorkerPack(const std::string& dir, const std::string& format);

// 30 to 100 timed iterations with evaluation on (so raw outputs are written), no probes.
MeasureConfig quickJobConfig();
// A timed loop that would last 10 s (its first progress comes after 0.2 s): an attempt to stop
// or abandon.
MeasureConfig longJobConfig();

// A "job" message for workload "w".
Json jobFor(const std::string& backend, const std::string& target, const std::string& variant,
            const MeasureConfig& cfg, const std::optional<std::string>& referencePath = {});
// A "box" message for workload `workload`.
Json boxFor(const std::string& backend, const std::string& target, const std::string& workload,
            const std::string& variant);

// The messages of one attempt up to and including its last one ("done", "stopped" or
// "error"), in order.
struct Answer {
  std::vector<Json> messages;
  const Json& last() const { return messages.back(); }
  std::string lastType() const;
  // The messages of `type`.
  std::vector<Json> all(const std::string& type) const;
};

// True for the types that end an attempt.
bool endsAttempt(const Json& message);

}  // namespace zentrik::testing
