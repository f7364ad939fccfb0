// The home screen's one immutable value: chart rows and units, the status texts, the live
// chart's bars and the ghost, the last-result line, the links that exist (report, error log) and
// the run's final score. A change replaces the whole value (HomeModel).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "state/base/insertion_map.h"
#include "state/home/ghost.h"
#include "state/home/home_helpers.h"
#include "state/home/palette.h"
#include "suite/engines.h"

namespace zentrik {

// A change of a field that may hold none: absent keeps the field, an engaged inner value sets
// it, an engaged none clears it (kNoText, kNoColor, kNoNumber).
template <class T>
using NullableChange = std::optional<std::optional<T>>;

inline const std::optional<std::string> kNoText;
inline const std::optional<Argb> kNoColor;
inline const std::optional<double> kNoNumber;

// The fields a copy may change; every absent one is kept. ghostShown never changes.
struct HomeChanges {
  std::optional<std::vector<ChartRow>> rows = std::nullopt;
  std::optional<std::vector<Unit>> units = std::nullopt;
  std::optional<bool> planned = std::nullopt;
  std::optional<std::string> readyText = std::nullopt;
  std::optional<std::string> model = std::nullopt;
  std::optional<std::string> processor = std::nullopt;
  std::optional<std::string> targetTitle = std::nullopt;
  std::optional<std::string> lastTitle = std::nullopt;
  std::optional<std::vector<std::string>> telemetry = std::nullopt;
  std::optional<bool> telemetryLoading = std::nullopt;
  NullableChange<Argb> telemetryColor = std::nullopt;
  std::optional<InsertionMap<BarKey, double>> stats = std::nullopt;
  std::optional<InsertionMap<BarKey, std::optional<std::string>>> prec = std::nullopt;
  std::optional<InsertionMap<std::string, std::string>> best = std::nullopt;
  std::optional<Ghost> ghost = std::nullopt;
  NullableChange<std::string> reportPath = std::nullopt;
  NullableChange<std::string> errorLog = std::nullopt;
  NullableChange<std::string> uploadNote = std::nullopt;
  NullableChange<std::string> activeUnit = std::nullopt;
  NullableChange<std::string> progressText = std::nullopt;
  NullableChange<double> titleScore = std::nullopt;
  std::optional<bool> titlePartial = std::nullopt;
  std::optional<bool> boxLine = std::nullopt;
  NullableChange<std::string> boxNote = std::nullopt;
};

struct HomeState {
  std::vector<ChartRow> rows;                 // chart rows: "peak" or a workload id, and label
  std::vector<Unit> units = defaultUnits();   // chips and chart series
  bool planned = false;                       // a plan preview has arrived
  std::string readyText = "Preparing\u2026";  // idle line under the progress bar
  std::string model = "Idle";                 // the workload being measured
  std::string processor = "\u2014";           // the target being measured, or the score
  std::string targetTitle = "TARGET";         // caption of `processor`
  std::string lastTitle = "LAST RUN";         // caption of the last-result line
  std::vector<std::string> telemetry;         // last-result line candidates, longest first
  bool telemetryLoading = false;              // the run's first measurement has not landed
  std::optional<Argb> telemetryColor;         // none: the muted default
  InsertionMap<BarKey, double> stats;         // best TOPS per bar in this run
  InsertionMap<BarKey, std::optional<std::string>> prec;  // the precision of that best
  InsertionMap<std::string, std::string> best;  // per row, the unit with the highest value
  Ghost ghost;                                  // the previous run's best per bar
  bool ghostShown = false;                      // the chart keeps a ghost legend; fixed
  std::optional<std::string> reportPath;        // a report page exists
  std::optional<std::string> errorLog;          // the failure note's path
  std::optional<std::string> uploadNote;        // upload status after "LAST RUN"
  std::optional<std::string> activeUnit;        // the unit being measured
  std::optional<std::string> progressText;      // replaces readyText while it is set
  std::optional<double> titleScore;             // the final score for the window title
  bool titlePartial = false;
  bool boxLine = false;                // the plan has multi-card groups
  std::optional<std::string> boxNote;  // the multi-card stage's note after a run

  HomeState copyWith(const HomeChanges& changes) const;

  // The kind of the first unit with that id, or none.
  std::optional<std::string> kindOf(const std::string& unitId) const;
  // The short name of the first unit with that id, "?" when there is none.
  std::string shortOf(const std::string& unitId) const;
  // The bar's value with 2 decimals, then a blank and its precision unless that is none, "fp16"
  // or "fp32". The bar must be in `stats`.
  std::string valueText(const BarKey& bar) const;

  bool operator==(const HomeState&) const = default;
};

}  // namespace zentrik
