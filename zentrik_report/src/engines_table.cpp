/*
 * Builds the engine tables of the report as HTML text from the record's "scores" map. targetsTable
 * collects one sort entry per scored target, orders the entries, has targetRow render each one and
 * appends bestEngineAndProfile, so a single call yields up to three sections. Lookups go through
 * m, l and at, so absent parts become dashes or empty cells instead of errors. Text taken from the
 * record is escaped at the point where it enters the markup, and no state is kept between calls.
 */
#include "engines_table.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "json/pyformat.h"
#include "run/local_only.h"
#include "suite/engines.h"

namespace zentrik::report {
namespace {

// The names are joined unescaped, so a caller has to pass the result through e() before it goes
// into an element or an attribute.
std::string missingText(const Json& score) {
  std::vector<std::string> items;
  for (const Json& item : l(at(score, "missing"))) items.push_back(pyStr(item));
  return join(items, ", ");
}

// Only a stored true or false counts as an answer. A missing or null flag gives the dash, so an
// unknown stability is not reported as "NO".
std::string stableText(const Json& value) {
  if (value == true) return "yes";
  if (value == false) return "NO";
  return "\u2014";
}

std::string targetRow(const RenderContext& ctx, const std::string& id, const Json& score) {
  const Json& role = at(score, "role");
  const Json idJson = id;
  const Json peak = enginePeak(score);
  const Json& overall = m(at(score, "overall"));
  std::string row = "<tr><td>" + roleChip(ctx, role, idJson) + "</td><td>" + e(at(score, "name")) +
                    "<div class='faint'>" + e(id) + "</div>";
  if (const LocalOnlyEngine* engine = localOnlyOfId(idJson))
    row += "<div class='bad'>" + e(engine->name + ": local only (NVIDIA licence)") + "</div>";
  row += "</td><td class='n strong'>";
  // A peak of 0 is treated like a missing one: the cell shows a dash, and the peak's Stable cell
  // below follows the same flag. A peak of 41.27 at fp16 prints as 41.3 with a faint "fp16" after
  // it.
  const bool hasPeak = truthy(at(peak, "tops"));
  if (hasPeak) {
    row += pyFixed(requireNumber(at(peak, "tops"), "peak tops"), 1) + " <span class='faint'>" +
           e(at(peak, "precision"));
    if (at(peak, "tier") == "large") row += " &middot; large batch";
    row += "</span>";
  } else {
    row += "&mdash;";
  }
  row += "</td><td class='n'>" + (hasPeak ? stableText(at(peak, "stable")) : "\u2014") +
         "</td><td class='n strong'>" + subCell(overall) + "</td><td class='n'>" +
         subCell(m(at(score, "high_accuracy"))) + "</td><td class='n'>";
  // The share is left out for the CPU role, and isNum keeps NaN and infinity out of pyFixed. For
  // an NPU a share of 87.4 reads "87%".
  const Json& share = at(overall, "residency_pct");
  row += role != "cpu" && isNum(share) ? pyFixed(asDouble(share), 0) + "%" : "\u2014";
  row += "</td><td>" + stableText(at(overall, "stable")) + "</td><td>";
  // The three outcomes depend on the order of the tests: a complete score, then a score that
  // exists but lacks networks, then an empty map, which is also what m yields when "overall" is
  // absent.
  if (truthy(at(overall, "complete")))
    row += e("complete");
  else if (!overall.empty())
    row += e("partial: " + missingText(overall));
  else
    row += "no networks";
  return row + "</td></tr>";
}

// Target id to display name, from the record's targets.
std::string engineName(const Json& record, const Json& id) {
  // The id itself is the fallback, both for an id that no target carries and for a target without
  // a name. The loop does not stop at a match, so with duplicate ids the last entry decides.
  Json name = id;
  for (const Json& item : l(at(record, "targets"))) {
    const Json& target = m(item);
    if (at(target, "id") == id) name = find(target, "name") != nullptr ? at(target, "name") : id;
  }
  return e(name);
}

}  // namespace

std::string subCell(const Json& score) {
  // Only an absent score or a null "tops" gives the dash; a real 0 prints as 0.00. A partial score
  // of 3.456 becomes a faint "3.46*" whose tooltip lists the missing networks.
  if (score.empty() || at(score, "tops").is_null()) return "&mdash;";
  const std::string tops = pyFixed(requireNumber(at(score, "tops"), "delivered tops"), 2);
  if (truthy(at(score, "complete"))) return tops;
  return "<span class='faint' title='partial: no passing variant for " + e(missingText(score)) +
         "'>" + tops + "*</span>";
}

std::string targetsTable(const RenderContext& ctx, const Json& record) {
  const Json& scored = m(at(m(at(record, "scores")), "targets"));
  if (scored.empty()) return "";
  // The score pointers refer into the record, which must stay unchanged until the rows are
  // rendered. Sorting moves only these small entries, not the score maps.
  struct Row {
    std::string id;
    const Json* score;
    int order;
    double tops;
  };
  std::vector<Row> rows;
  for (const auto& [id, value] : scored.items()) {
    const Json& score = m(value);
    // The peak map needs a name of its own because tops below is a reference into it.
    const Json peakMap = enginePeak(score);
    const Json& tops = at(peakMap, "tops");
    // A target without a peak sorts as 0. NaN is mapped to minus infinity because it compares
    // false with everything, which would break the ordering that the sort relies on; such a row
    // ends up last in its group.
    const double peak = tops.is_null() ? 0 : requireNumber(tops, "peak tops");
    rows.push_back(
        {id, &score, order(ctx, at(score, "role"), Json(id)), std::isnan(peak) ? -INFINITY : peak});
  }
  // Rows are grouped by unit or role first, then the faster peak comes first: within one group 55
  // precedes 40. Equal rows keep the order of the record because the sort is stable.
  std::stable_sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) {
    if (a.order != b.order) return a.order < b.order;
    return a.tops > b.tops;
  });
  std::string body;
  for (const Row& row : rows) body += targetRow(ctx, row.id, *row.score);
  return "<section><h2>Engines</h2><div class='scroll'><table><thead><tr><th></th><th>Target</th>"
         "<th class='n'>Peak TOPS</th><th class='n'>Stable</th><th class='n'>Delivered TOPS</th>"
         "<th class='n'>High-acc.</th><th class='n'>On accel.</th><th>Stable</th><th>Networks</th>"
         "</tr></thead><tbody>" +
         body +
         "</tbody></table></div><p class='faint small'>Peak: the fastest peak-test configuration "
         "with correct math. Delivered: geometric mean TOPS over the real networks (* partial: a "
         "network had no passing variant). High-acc.: delivered with near-lossless answers only. "
         "Stable: every counted result's fresh-load attempts agree within 5% (robust "
         "spread).</p></section>" +
         bestEngineAndProfile(ctx, record);
}

std::string bestEngineAndProfile(const RenderContext& ctx, const Json& record) {
  const Json& scores = m(at(record, "scores"));
  std::string out;
  const Json& best = m(at(scores, "best_engine"));
  if (!best.empty()) {
    std::string rows;
    // Rows keep the iteration order of the map. Unlike the Engines table, a "tops" that is not a
    // number shows as a dash here, because num does not throw.
    for (const auto& [workload, value] : best.items()) {
      const Json& b = m(value);
      rows += "<tr><td>" + e(workload) + "</td><td>" +
              roleChip(ctx, at(b, "role"), at(b, "target")) + "</td><td>" +
              engineName(record, at(b, "target")) + "</td><td>" + e(at(b, "precision")) +
              "</td><td class='n'>" + num(at(b, "tops")) + "</td></tr>";
    }
    out +=
        "<section><h2>Best engine per workload</h2><p class='faint small'>Where each workload "
        "runs fastest with a correct answer \u2014 a view, not a score.</p><div "
        "class='scroll'><table><thead><tr><th>Workload</th><th></th><th>Engine</th>"
        "<th>Precision</th><th class='n'>TOPS</th></tr></thead><tbody>" +
        rows + "</tbody></table></div></section>";
  }
  std::string rows;
  for (const auto& [id, value] : m(at(scores, "targets")).items()) {
    const Json& score = m(value);
    const Json idJson = id;
    for (const auto& [precision, pvalue] : m(at(score, "profile")).items()) {
      const Json& profile = m(pvalue);
      const Json& workloads = m(at(profile, "workloads"));
      // The two gates are counted independently and with different strictness: "eligible" may be
      // any truthy value, but the strict gate must be a stored true. With 10 workloads, 8 eligible
      // and 5 strict, the cells read 8/10 and 5/10.
      int64_t pass = 0, strict = 0;
      for (const auto& [w, wvalue] : workloads.items()) {
        if (truthy(at(m(wvalue), "eligible"))) ++pass;
        if (at(m(wvalue), "gate_pass_strict") == true) ++strict;
      }
      const std::string total = std::to_string(workloads.size());
      const Json& speedup = at(profile, "speedup_vs_fp16");
      // fp16 is the baseline, so its own row gets a dash, as does a missing or zero speedup. For
      // another precision 1.5 reads "1.50" followed by the times sign.
      const std::string versus = !truthy(speedup) || precision == "fp16" ? std::string("\u2014")
                                                                         : num(speedup) + "&times;";
      rows += "<tr><td>" + roleChip(ctx, at(score, "role"), idJson) + "</td><td>" +
              engineName(record, idJson) + "</td><td>" + e(precision) + "</td><td class='n'>" +
              std::to_string(pass) + "/" + total + "</td><td class='n'>" + std::to_string(strict) +
              "/" + total + "</td><td class='n'>" + versus + "</td></tr>";
    }
  }
  if (!rows.empty())
    out +=
        "<section><h2>Precision profile</h2><p class='faint small'>Which numeric formats each "
        "engine really accelerates: workloads passing the standard and near-lossless gates, and "
        "speed relative to the same engine's fp16.</p><div class='scroll'><table><thead><tr>"
        "<th></th><th>Engine</th><th>Precision</th><th class='n'>Pass</th>"
        "<th class='n'>Near-lossless</th><th class='n'>vs fp16</th></tr></thead><tbody>" +
        rows + "</tbody></table></div></section>";
  return out;
}

}  // namespace zentrik::report
