// The loop and probe settings of one measurement attempt. Every run configuration carries one;
// it travels to the measuring worker as a job's "cfg" object.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "json/json.h"

namespace zentrik {

struct MeasureConfig {
  double minSeconds = 0;  // the timed loop lasts at least this long, together with minIters
  int64_t minIters = 0;   // timed iterations needed, together with minSeconds
  int64_t maxIters = 0;   // the timed loop ends after this many iterations in any case
  int64_t warmupIters = 0;
  std::string probes;        // "none", "standard" or "deep"; any other text runs no probe
  bool eval = false;         // run the whole evaluation set, gates and placement
  int64_t rotateK = 0;       // input sets the timed loop rotates through
  bool prepareOnly = false;  // only open the model and report its load time

  // The fields copyWith may replace; maxIters and rotateK are always kept.
  struct Changes {
    std::optional<bool> eval = std::nullopt;
    std::optional<int64_t> minIters = std::nullopt;
    std::optional<double> minSeconds = std::nullopt;
    std::optional<bool> prepareOnly = std::nullopt;
    std::optional<std::string> probes = std::nullopt;
    std::optional<int64_t> warmupIters = std::nullopt;
  };
  MeasureConfig copyWith(const Changes& changes) const;

  // "min_seconds", "min_iters", "max_iters", "warmup_iters", "probes", "eval", "rotate_k" in this
  // order, then "prepare_only": true only when it is set.
  Json toJson() const;
  // Every key but "prepare_only" is required ("min_seconds" any number, the counts integers);
  // "prepare_only" is set only by the JSON value true. Throws TypeError otherwise.
  static MeasureConfig fromJson(const Json& map);

  bool operator==(const MeasureConfig&) const = default;
};

}  // namespace zentrik
