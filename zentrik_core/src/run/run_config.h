// What one run measures and how often: backends, targets, roles and workloads, the settings of
// one attempt, the repeat policy, the peak options, the variant filter, the mode and the ladder.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "json/json.h"
#include "measure/measure_config.h"
#include "suite/suite.h"

namespace zentrik {

struct RunConfig {
  std::optional<std::vector<std::string>> backends;   // none: every backend of the run
  std::optional<std::vector<std::string>> workloads;  // none or empty: the usual selection
  std::vector<std::string> roles;                     // used when `targets` is none
  std::optional<std::vector<std::string>> targets;    // target ids; replaces the role filter
  MeasureConfig measure;
  bool quick = false;
  std::string isolation = "process";  // recorded only
  bool extras = false;
  int64_t repeats = 0;
  double repeatSeconds = 0;   // minimum measuring seconds of a repeated peak attempt
  double networkSeconds = 0;  // the same for a repeated network attempt
  bool peak = false;
  bool includeKnownCrashes = false;
  // Variant ids, or "<target id>@<variant id>" for one target only; none for no filter.
  std::optional<std::vector<std::string>> variants;
  std::string mode = "benchmark";  // "benchmark" or "diagnostics"
  std::string ladder = "all";      // "all", or "default" to trim scored networks to the ladder
  bool largePeak = false;          // large-tier peaks on every gpu-role target

  bool diagnostics() const { return mode == "diagnostics"; }

  // All seventeen keys in field order; absent lists as null.
  Json toJson() const;
  // Reads that map back; a missing required key or a value of the wrong type throws TypeError.
  // Without "network_seconds" it takes "repeat_seconds"; "mode", "ladder" and "large_peak"
  // default to "benchmark", "all" and false.
  static RunConfig fromJson(const Json& map);
  // The "config" summary a result record keeps.
  Json describe(const Suite& suite) const;
};

// The summary of the suite's peak test: "version", "shapes" of the peak workloads that are not
// large-batch, and "formats": each format among their variants with its precisions, in order of
// first occurrence.
Json describePeak(const Suite& suite);

}  // namespace zentrik
