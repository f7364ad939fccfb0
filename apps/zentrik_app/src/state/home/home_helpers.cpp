/*
 * Reduces plan steps to the rows and units of the chart, and shortens names, dates and lines for
 * display. The functions share no state and can be called in any order. Input of the wrong shape
 * gives a plain fallback: no rows, the default units, the unshortened name or an empty date.
 */
#include "state/home/home_helpers.h"

#include <array>
#include <chrono>
#include <cstdio>

#include "root_files.h"
#include "state/base/json_reads.h"

namespace zentrik {

namespace {

constexpr std::array<const char*, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

bool isPeakStep(const Json& step) {
  const std::string* kind = textMember(step, "kind");
  return kind != nullptr && *kind == "peak";
}

// The value of `count` ASCII digits at `text[at]`, or -1.
int digitsAt(const std::string& text, size_t at, size_t count) {
  // There is no bounds check here: the caller must make sure that at + count lies within the text,
  // as shortDate does with its length test.
  int value = 0;
  for (size_t i = at; i < at + count; ++i) {
    if (text[i] < '0' || text[i] > '9') return -1;
    value = value * 10 + (text[i] - '0');
  }
  return value;
}

}  // namespace

std::vector<ChartRow> rowsFromSteps(const Json& steps) {
  std::vector<ChartRow> rows;
  if (!steps.is_array()) return rows;
  for (const Json& step : steps) {
    if (isPeakStep(step)) {
      rows.push_back({"peak", "Peak (matrix)"});
      break;
    }
  }
  // A second pass keeps the peak row first wherever its step stands in the plan. The first step of
  // a workload decides its label; later ones are skipped, as is a workload literally called "peak"
  // once the peak row exists.
  for (const Json& step : steps) {
    if (isPeakStep(step)) continue;
    const std::string* workload = textMember(step, "workload");
    if (workload == nullptr) continue;
    bool known = false;
    for (const ChartRow& row : rows) known = known || row.key == *workload;
    if (known) continue;
    const std::string* name = textMember(step, "workload_name");
    rows.push_back({*workload, name != nullptr ? *name : *workload});
  }
  return rows;
}

std::vector<Unit> defaultUnits() {
  return {{"cpu", "cpu", "", "CPU"}, {"gpu", "gpu", "", "GPU"}, {"npu", "npu", "", "NPU"}};
}

std::vector<Unit> unitsFromSteps(const Json& steps) {
  std::vector<Unit> units = unitsOf(steps, true);
  return units.empty() ? defaultUnits() : units;
}

std::vector<std::string> segmentCandidates(const std::string& head,
                                           const std::vector<std::string>& segments) {
  if (segments.empty()) return {head};
  std::vector<std::string> candidates;
  // Longest first, so a caller can take the first text that fits: head "H" with segments "a" and
  // "b" gives "H  a  ·  b", then "H  a". The unsigned n stops at 1 and never wraps below zero.
  for (size_t n = segments.size(); n >= 1; --n) {
    std::string text = head + "  ";
    for (size_t i = 0; i < n; ++i) text += (i == 0 ? "" : "  \u00b7  ") + segments[i];
    candidates.push_back(std::move(text));
  }
  return candidates;
}

std::pair<std::string, std::string> shortTargetName(const std::string& name) {
  const size_t bracket = name.find(" (");
  std::string text = trimBlanks(bracket == std::string::npos ? name : name.substr(0, bracket));
  // A name that starts with its bracket would be cut to nothing, so it is kept whole.
  if (text.empty()) text = name;
  for (const std::string prefix : {"Apple ", "Qualcomm ", "Intel ", "AMD ", "NVIDIA "}) {
    // At least four characters must follow the prefix: "Intel NPU" has three and stays as it is in
    // both forms.
    if (text.starts_with(prefix) && prefix.size() + 3 < text.size())
      return {text, shortModel(text.substr(prefix.size()))};
  }
  return {text, text};
}

std::string shortDate(const Json& value) {
  if (!value.is_string()) return "";
  const std::string& text = value.get_ref<const std::string&>();
  // Only the first ten characters matter, so "2025-03-07T14:05" gives "Mar 07". The length test
  // also keeps the digit reads below in range.
  if (text.size() < 10 || text[4] != '-' || text[7] != '-') return "";
  const int year = digitsAt(text, 0, 4);
  const int month = digitsAt(text, 5, 2);
  const int day = digitsAt(text, 8, 2);
  if (year < 0 || month < 0 || day < 0) return "";
  const std::chrono::year_month_day date{std::chrono::year(year),
                                         std::chrono::month(static_cast<unsigned>(month)),
                                         std::chrono::day(static_cast<unsigned>(day))};
  // Rejects dates such as February 30, and keeps month within 1 to 12 for the table lookup below.
  if (!date.ok()) return "";
  char out[16];
  std::snprintf(out, sizeof out, "%s %02d", kMonths[static_cast<size_t>(month - 1)], day);
  return out;
}

}  // namespace zentrik
