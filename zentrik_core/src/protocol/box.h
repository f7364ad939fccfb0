// The common measurement window of a box attempt, in which every card of the box counts its work,
// and the clock it is stated in.
#pragma once

#include <cstdint>

#include "json/json.h"
#include "base/parsed.h"

namespace zentrik {

// Wall-clock microseconds since the Unix epoch (UTC). The application's box stage and every
// card's worker read it in different processes and compare the values directly, which only the
// wall clock allows.
int64_t nowUs();

// The window [startUs, endUs) in nowUs() time.
struct BoxWindow {
  int64_t startUs = 0;
  int64_t endUs = 0;

  // {"start_us", "end_us"}.
  Json toJson() const;
  // Both keys must be 64-bit integers; a real, a text or a missing key gives a failure.
  static Parsed<BoxWindow> fromJson(const Json& map);

  bool operator==(const BoxWindow&) const = default;
};

}  // namespace zentrik
