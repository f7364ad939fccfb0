// The "ghost": the previous run's best TOPS per bar of the live chart, with that run's score,
// date and quick flag, drawn as marks and a legend on the chart while a new run fills it.
#pragma once

#include <optional>
#include <string>

#include "json/json.h"
#include "state/base/insertion_map.h"

namespace zentrik {

struct Ghost {
  InsertionMap<BarKey, double> tops;  // every value finite and above 0
  std::optional<double> score;        // the history entry's score
  std::string date;                   // "Mar 07"; empty when the run has no usable date
  bool quick = false;

  bool isEmpty() const { return tops.empty(); }
  // "prev run" or "prev quick run", then "  ·  Zentrik <score> TOPS" and "  ·  <date>" when
  // there are.
  std::string caption() const;
  bool operator==(const Ghost&) const = default;
};

// The ghost of a history (oldest first): walking newest first over the entries whose "path"
// names a record file that exists, the first run that is not quick, else the newest quick run.
// Each of its entries with a finite TOPS above 0 counts towards its bar (row "peak" or the
// workload, unit the entry's target's unit with cards grouped, else its role), keeping the
// larger value per bar. Empty when nothing qualifies. Never fails: a record that cannot be read
// counts as a record without entries.
//
// Record files are read through a process-wide cache of the last four, keyed by path and
// modification time, so a record rewritten since is read again and an unchanged one is not.
Ghost ghostFromHistory(const Json& history);

}  // namespace zentrik
