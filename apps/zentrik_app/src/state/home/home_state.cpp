/*
 * Derives a new home-screen value from an old one and answers lookups on it. copyWith passes each
 * optional change through take on a copy, so the source value stays as it was.
 */
#include "state/home/home_state.h"

#include "base/errors.h"
#include "json/pyformat.h"

namespace zentrik {

namespace {

template <class T>
void take(T& field, const std::optional<T>& change) {
  // For a nullable field T is itself an optional, so the test sees just the outer layer and an
  // engaged none gets assigned.
  if (change) field = *change;
}

}  // namespace

HomeState HomeState::copyWith(const HomeChanges& c) const {
  // A field added to HomeChanges needs its own take line below, or its change is silently dropped.
  HomeState next = *this;
  take(next.rows, c.rows);
  take(next.units, c.units);
  take(next.planned, c.planned);
  take(next.readyText, c.readyText);
  take(next.model, c.model);
  take(next.processor, c.processor);
  take(next.targetTitle, c.targetTitle);
  take(next.lastTitle, c.lastTitle);
  take(next.telemetry, c.telemetry);
  take(next.telemetryLoading, c.telemetryLoading);
  take(next.telemetryColor, c.telemetryColor);
  take(next.stats, c.stats);
  take(next.prec, c.prec);
  take(next.best, c.best);
  take(next.ghost, c.ghost);
  take(next.reportPath, c.reportPath);
  take(next.errorLog, c.errorLog);
  take(next.uploadNote, c.uploadNote);
  take(next.activeUnit, c.activeUnit);
  take(next.progressText, c.progressText);
  take(next.titleScore, c.titleScore);
  take(next.titlePartial, c.titlePartial);
  take(next.boxLine, c.boxLine);
  take(next.boxNote, c.boxNote);
  return next;
}

std::optional<std::string> HomeState::kindOf(const std::string& unitId) const {
  for (const Unit& unit : units)
    if (unit.id == unitId) return unit.kind;
  return std::nullopt;
}

std::string HomeState::shortOf(const std::string& unitId) const {
  for (const Unit& unit : units)
    if (unit.id == unitId) return unit.name;
  return "?";
}

std::string HomeState::valueText(const BarKey& bar) const {
  const double* value = stats.find(bar);
  if (value == nullptr) throw StateError("no bar " + bar.row + ":" + bar.unit + " on the chart");
  std::string text = pyFixed(*value, 2);
  // Null means no entry, while an entry may itself hold none; both leave the number bare. 12.5
  // with "int8" gives "12.50 int8", with "fp16" just "12.50".
  const std::optional<std::string>* precision = prec.find(bar);
  if (precision != nullptr && *precision && **precision != "fp16" && **precision != "fp32")
    text += " " + **precision;
  return text;
}

}  // namespace zentrik
