/*
 * Reads a result record member by member and turns it into display texts; a member that is missing
 * or of another type leads to a fallback text, not to a failure. The headline's score, partial
 * flag, note and line are what the caller feeds to settleCandidates, together with its own
 * comparison against earlier runs. The multi-card note is built separately, from the card views of
 * the same record. Nothing is kept between calls, so the functions can be called in any order.
 */
#include "state/run/run_outcome.h"

#include <cctype>
#include <cstdio>

#include "card_views.h"
#include "json/pyformat.h"
#include "state/base/json_reads.h"
#include "state/history/history_store.h"
#include "state/home/entry_texts.h"
#include "suite/engines.h"

namespace zentrik {

namespace {

std::string upper(std::string text) {
  // The cast matters: toupper is undefined for negative values, which a plain char can hold for
  // bytes outside ASCII.
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

// The short name of the headline's unit: the unit of its target when the record knows its
// devices, else the label of its role.
std::optional<std::string> unitNameOf(const Json& record, const Json& main) {
  // A target that is not among the record's units falls through to the role as well. When the role
  // gives no label either, the caller shows "?".
  const std::string* target = textMember(main, "target");
  if (hasDevices(record) && target != nullptr) {
    const UnitsByTarget units = unitByTarget(record);
    if (const Unit* unit = findUnit(units, *target)) return unit->name;
  }
  const std::string* role = textMember(main, "role");
  return role != nullptr ? roleLabel(*role) : std::nullopt;
}

bool hasPeak(const Json& scores) {
  const Json* targets = mapMember(scores, "targets");
  if (targets == nullptr) return false;
  // One target with a non-null "peak" is enough. This only selects the note of a headline without
  // a score.
  for (const auto& [id, entry] : targets->items()) {
    const Json* peak = entry.is_object() ? find(entry, "peak") : nullptr;
    if (peak != nullptr && !peak->is_null()) return true;
  }
  return false;
}

}  // namespace

Headline headline(const Json& record) {
  // `scores` is a reference and needs an object that outlives the lookup; with this empty map a
  // record without "scores" takes the partial branch below.
  static const Json kEmpty = Json::object();
  const Json* found = mapMember(record, "scores");
  const Json& scores = found != nullptr ? *found : kEmpty;
  const Json* main = mapMember(scores, "zentrik");
  const Json* tops = main != nullptr ? find(*main, "tops") : nullptr;
  if (tops != nullptr && isNum(*tops)) {
    const std::string* precision = textMember(*main, "precision");
    const std::string* tier = textMember(*main, "tier");
    std::string line = unitNameOf(record, *main).value_or("?") + " " +
                       (precision != nullptr ? upper(*precision) : "") +
                       (tier != nullptr && *tier == "large" ? " \u00b7 large batch" : "");
    // Only an explicit false gives the remark; a record without "stable" gets none.
    const Json* stable = find(*main, "stable");
    return {isTrueMember(record, "comparable"), false,
            stable != nullptr && *stable == false ? std::optional<std::string>("unstable")
                                                  : std::nullopt,
            asDouble(*tops), std::move(line)};
  }
  return {false, true,
          hasPeak(scores) ? "no peak result with verified math" : "peak test did not run",
          std::nullopt, std::nullopt};
}

std::string signedFixed(int decimals, double x) {
  if (x == 0) x = 0.0;  // no "+-0.0" for a negative zero
  return (x >= 0 ? "+" : "") + pyFixed(x, decimals);
}

std::vector<std::string> settleCandidates(bool best, std::optional<double> change, bool partial,
                                          const std::optional<std::string>& note,
                                          const std::optional<std::string>& line, double tops) {
  // With tops 52.34, line "GPU INT8" and a change of 4, a new best starts with "Zentrik  52.3 TOPS
  // ·  GPU INT8  ·  +4.0%  ·  best". The note is used only when there is neither a new best nor a
  // change.
  const std::string t = pyFixed(tops, 1);
  std::string base = "Zentrik  " + t + " TOPS";
  if (partial) base += "  partial";
  if (line && !line->empty()) base += "  \u00b7  " + *line;
  std::vector<std::string> out;
  if (best) {
    if (change) out.push_back(base + "  \u00b7  " + signedFixed(1, *change) + "%  \u00b7  best");
    out.push_back(base + "  \u00b7  new best");
    out.push_back("Zentrik " + t + " TOPS \u00b7 best");
  } else if (change) {
    out.push_back(base + "  \u00b7  " + signedFixed(1, *change) + "% vs prev");
    out.push_back(base + "  \u00b7  " + signedFixed(1, *change) + "%");
    out.push_back("Zentrik " + t + " TOPS \u00b7 " + signedFixed(0, *change) + "%");
  } else if (note) {
    out.push_back(base + "  \u00b7  " + *note);
  }
  out.push_back(base);
  return out;
}

std::optional<std::string> boxNoteOf(const Json& record) {
  std::vector<std::string> parts;
  for (const CardsView& view : cardsViews(record)) {
    if (view.box) parts.push_back(boxLine(view.role, *view.box));
    for (const CardRow& row : view.rows) {
      // A missing percentage does not count as low, and the limit is strict: 85 solo with 95 in
      // the box is named, 90 with 90 is not.
      const bool low = (row.soloPct && *row.soloPct < 90) || (row.boxPct && *row.boxPct < 90);
      if (!low) continue;
      // A low percentage is present, so the row has a worst one.
      parts.push_back("! " + row.label + " at " + pyFixed(*row.worstPct(), 0) + " %");
    }
  }
  if (parts.empty()) return std::nullopt;
  std::string note = parts.front();
  for (size_t i = 1; i < parts.size(); ++i) note += "  \u00b7  " + parts[i];
  return note;
}

std::string elapsedText(int64_t seconds) {
  // A negative duration shows as "00:00". The buffer holds any other value: at most 18 digits of
  // minutes, the colon and two digits of seconds.
  if (seconds < 0) seconds = 0;
  char text[32];
  std::snprintf(text, sizeof text, "%02lld:%02lld", static_cast<long long>(seconds / 60),
                static_cast<long long>(seconds % 60));
  return text;
}

}  // namespace zentrik
