// The texts of a finished run on the home screen: the headline score and what it was measured
// on, the candidates of the settled score line (longest first; the screen shows the first that
// fits), the multi-card note and the elapsed time. Pure functions of a result record.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "json/json.h"

namespace zentrik {

struct Headline {
  bool comparable = false;          // the record's "comparable" is true
  bool partial = false;             // the record has no headline score
  std::optional<std::string> note;  // a remark after the score, or why there is none
  std::optional<double> tops;       // the headline score
  std::optional<std::string> line;  // what it was measured on: "<unit> <PRECISION>[ · large batch]"
};

// The headline of a record: its "scores"."zentrik" when that holds a finite "tops" (note
// "unstable" when it is not stable); else a partial headline without a score whose note says
// whether a peak ran ("no peak result with verified math") or not ("peak test did not run").
Headline headline(const Json& record);

// The settled score line's candidates, longest first, always ending with the base "Zentrik
// <tops> TOPS[  partial][  ·  <line>]": with a new best the change and "best", "new best" and
// a short form; with a change "% vs prev", "%" and a short form; else the note when there is one.
std::vector<std::string> settleCandidates(bool best, std::optional<double> change, bool partial,
                                          const std::optional<std::string>& note,
                                          const std::optional<std::string>& line, double tops);

// x with `decimals` decimals, after a "+" when it is 0 or more.
std::string signedFixed(int decimals, double x);

// The multi-card note: each box summary line and a "! <card> at <worst> %" for each card
// below 90 %, joined with "  ·  "; none when there is nothing to say.
std::optional<std::string> boxNoteOf(const Json& record);

// "MM:SS" of a duration in whole seconds, the minutes with at least two digits (3725 s give
// "62:05").
std::string elapsedText(int64_t seconds);

}  // namespace zentrik
