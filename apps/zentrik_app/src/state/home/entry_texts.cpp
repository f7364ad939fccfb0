/*
 * Turns one result entry, a JSON map, into display texts, each built by its own pass over the
 * members. Reads go through helpers that give null or none for an absent or mistyped member, so a
 * gap drops a part or picks a fallback word instead of failing. entryTitle leans on isLaterAttempt
 * for its provisional wording, and entryParts collects its pieces in a fixed order with help from
 * crashedPart and fidelityPart. No state is kept between calls.
 */
#include "state/home/entry_texts.h"

#include "json/pyformat.h"
#include "state/base/json_reads.h"
#include "state/history/history_store.h"

namespace zentrik {

namespace {

// The member as a finite number, or none.
std::optional<double> numberMember(const Json& map, std::string_view key) {
  const Json* value = find(map, key);
  if (value == nullptr || !isNum(*value)) return std::nullopt;
  return asDouble(*value);
}

// The array must not be empty, since front() is taken for a single item and zero would read "0
// attempts crashed"; entryParts checks this first.
std::string crashedPart(const Json& crashed) {
  if (crashed.size() == 1) {
    const Json& only = crashed.front();
    return "attempt " + textForm(only.is_object() ? find(only, "attempt") : nullptr) + " crashed";
  }
  return std::to_string(crashed.size()) + " attempts crashed";
}

// A well-formed "fidelity_task" pair wins over "fidelity_cos". ["argmax_agree", 0.987] gives
// "98.7% match", while a pair with any other first element is printed as a cosine. A pair of the
// wrong size or without a number falls through to "fidelity_cos".
std::optional<std::string> fidelityPart(const Json& stats) {
  const Json* task = find(stats, "fidelity_task");
  if (task != nullptr && task->is_array() && task->size() == 2 && isNum((*task)[1])) {
    const double v = asDouble((*task)[1]);
    if ((*task)[0] == "argmax_agree") return pyFixed(v * 100, 1) + "% match";
    return "cos " + pyFixed(v, 3);
  }
  if (const std::optional<double> cos = numberMember(stats, "fidelity_cos"))
    return "cos " + pyFixed(*cos, 3);
  return std::nullopt;
}

}  // namespace

std::optional<std::string> roleLabel(const std::string& role) {
  if (role == "cpu") return "CPU";
  if (role == "gpu") return "GPU";
  if (role == "npu") return "NPU";
  return std::nullopt;
}

// An integer that does not fit 64 bits falls back to 0 and so counts as no later attempt.
bool isLaterAttempt(const Json& entry) {
  const Json* attempt = find(entry, "attempt");
  return attempt != nullptr && isInteger(*attempt) && truncToInt64(*attempt).value_or(0) > 1;
}

std::string entryTitle(const Json& entry) {
  if (!isTrueMember(entry, "provisional")) {
    const Json* stats = mapMember(entry, "stats");
    const Json* attempts = stats != nullptr ? find(*stats, "attempts") : nullptr;
    const size_t count = attempts != nullptr && attempts->is_array() ? attempts->size() : 0;
    if (count <= 1) return "LAST RESULT";
    return "LAST RESULT \u00b7 MEDIAN OF " + std::to_string(count) + " ATTEMPTS";
  }
  if (isLaterAttempt(entry))
    return "LAST RESULT \u00b7 ATTEMPT " + textForm(find(entry, "attempt")) + " OF " +
           textForm(find(entry, "attempts_planned"));
  return "LAST RESULT \u00b7 ATTEMPT 1, MORE TO COME";
}

std::string entryName(const Json& entry, const std::vector<ChartRow>& rows) {
  const std::string* workload = textMember(entry, "workload");
  const std::string* kind = textMember(entry, "kind");
  if (kind != nullptr && *kind == "peak") {
    std::string rest = workload != nullptr ? *workload : "";
    // The 5 is the length of "peak_", so "peak_int8" becomes "Peak int8"; the two must change
    // together.
    if (const size_t at = rest.find("peak_"); at != std::string::npos) rest.erase(at, 5);
    return "Peak " + rest;
  }
  if (workload == nullptr) return "?";
  for (const ChartRow& row : rows)
    if (row.key == *workload) return row.label;
  return *workload;
}

std::vector<std::string> entryParts(const Json& entry, const std::string& unitLabel) {
  std::vector<std::string> parts;
  const Json* stats = mapMember(entry, "stats");
  // Without stats the list stays empty, even when the entry has crashed attempts to tell of.
  if (stats == nullptr) return parts;
  if (const std::optional<double> tops = numberMember(*stats, "tops"))
    parts.push_back(pyFixed(*tops, 2) + " TOPS");
  // The threshold looks at the unrounded value: 9.996 prints as "10.00 ms", while 10 prints as
  // "10.0 ms".
  if (const std::optional<double> ms = numberMember(*stats, "median_ms"))
    parts.push_back(pyFixed(*ms, *ms >= 10 ? 1 : 2) + " ms");
  const std::string* role = textMember(entry, "role");
  if (role != nullptr && (*role == "npu" || *role == "gpu")) {
    const Json* placement = mapMember(*stats, "placement");
    const std::optional<double> accel =
        placement != nullptr ? numberMember(*placement, "accel_pct") : std::nullopt;
    if (accel) parts.push_back(pyFixed(*accel, 0) + "% on " + unitLabel);
  }
  // Only an explicit false is reported; a missing or null gate adds nothing.
  const Json* gate = find(*stats, "gate_pass");
  if (gate != nullptr && *gate == false) parts.push_back("accuracy FAIL");
  const Json* crashed = find(entry, "crashed_attempts");
  if (crashed != nullptr && crashed->is_array() && !crashed->empty())
    parts.push_back(crashedPart(*crashed));
  if (std::optional<std::string> fidelity = fidelityPart(*stats)) parts.push_back(*fidelity);
  return parts;
}

}  // namespace zentrik
