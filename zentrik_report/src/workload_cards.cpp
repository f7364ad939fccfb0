/*
 * Turns the measured entries of a result record into HTML: entries are picked by kind, grouped by
 * workload, and each group becomes one card. Entries travel as pointers rather than copies, so the
 * record has to stay alive and unchanged while a section is built. Within a card two parts read
 * the same group under different rules: the chart reduces it to one result per target, while the
 * table gives a row to failed and skipped entries too. Both parts take names from one target map
 * and sort by order() first, so engines appear in the same sequence.
 */
#include "workload_cards.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "json/pyformat.h"
#include "placement_strip.h"
#include "run/scoring.h"

namespace zentrik::report {
namespace {

// Target id to target map; a later duplicate id replaces an earlier one.
using TargetMaps = std::vector<std::pair<Json, Json>>;

// Ids are compared as JSON values, so they need not be strings. A replaced target keeps the
// position of its first appearance: ids a, b, a give a, b with the second map of a.
TargetMaps targetMaps(const Json& record) {
  TargetMaps out;
  for (const Json& item : l(at(record, "targets"))) {
    const Json& target = m(item);
    const Json& id = at(target, "id");
    auto it = std::find_if(out.begin(), out.end(), [&](const auto& p) { return p.first == id; });
    if (it != out.end())
      it->second = target;
    else
      out.emplace_back(id, target);
  }
  return out;
}

// The target's "name" when its map has that key, else the id itself.
Json displayName(const TargetMaps& targets, const Json& id) {
  for (const auto& [key, target] : targets)
    if (key == id) return find(target, "name") != nullptr ? at(target, "name") : id;
  return id;
}

// tops as a sort key; NaN sorts as the smallest value, so the order stays well defined.
double sortTops(double tops) {
  // NaN compares false both ways, so it would tie with every number while those numbers differ
  // among themselves, an order std::stable_sort does not permit.
  return std::isnan(tops) ? -INFINITY : tops;
}

// The best result so far of one target. `place` is the target's rank of first appearance and
// settles ties in the sort.
struct Retained {
  const Json* entry;
  double tops;
  size_t place;
};

std::string unitShortName(const RenderContext& ctx, const Json& role, const Json& target) {
  // The type check comes first because get<std::string>() throws on a JSON value that is not text.
  // Without a matching unit the role's label is used, then the role's own text.
  if (target.is_string())
    if (const Unit* unit = findUnit(ctx.units, target.get<std::string>())) return unit->name;
  if (const auto label = roleLabel(role)) return *label;
  return pyStr(role);
}

// Works in three passes: keep the fastest accepted entry of each target, sort what was kept, then
// word the rows.
std::vector<ChartRow> chartRows(const RenderContext& ctx, const std::vector<const Json*>& group,
                                const TargetMaps& targets) {
  std::vector<Retained> retained;
  for (const Json* entry : group) {
    const Json& stats = m(at(*entry, "stats"));
    // Only an explicit false drops an entry; a null gate stays in the chart, as the table calls it
    // unverified. The number check follows this filter, so a text "tops" throws only for an entry
    // that was not already dropped.
    if (!truthy(at(stats, "tops")) || at(stats, "gate_pass") == false) continue;
    const double tops = requireNumber(at(stats, "tops"), "tops");
    const Json& target = at(*entry, "target");
    auto it = std::find_if(retained.begin(), retained.end(),
                           [&](const Retained& r) { return at(*r.entry, "target") == target; });
    if (it == retained.end())
      retained.push_back({entry, tops, retained.size()});
    else if (tops > it->tops) {
      // `place` is left alone, so a better result does not move the target back in a tie. An equal
      // value does not replace: 10, 12, 12 keeps the second entry.
      it->entry = entry;
      it->tops = tops;
    }
  }
  std::stable_sort(retained.begin(), retained.end(), [&](const Retained& a, const Retained& b) {
    const int oa = order(ctx, at(*a.entry, "role"), at(*a.entry, "target"));
    const int ob = order(ctx, at(*b.entry, "role"), at(*b.entry, "target"));
    if (oa != ob) return oa < ob;
    // Faster first within the same order() value; the arguments are compared through sortTops so
    // that NaN lands last.
    if (sortTops(a.tops) != sortTops(b.tops)) return sortTops(a.tops) > sortTops(b.tops);
    return a.place < b.place;
  });
  std::vector<ChartRow> rows;
  for (const Retained& r : retained) {
    const Json& role = at(*r.entry, "role");
    const Json& target = at(*r.entry, "target");
    const Json& stats = m(at(*r.entry, "stats"));
    ChartRow row;
    // The label stays unescaped here because workloadChart shortens it and escapes it afterwards.
    row.label = pyStr(displayName(targets, target));
    row.cls = cls(ctx, role, target);
    row.tops = r.tops;
    row.note =
        pyStr(at(*r.entry, "precision")) + " \u00b7 " + num(at(stats, "median_ms"), 2) + " ms";
    const std::optional<double> share = residency(*r.entry);
    // The limit is strict: a share of exactly 50 is not marked, 49 is. The CPU is exempt, and an
    // entry without a residency figure is left unmarked.
    if (role != "cpu" && share && *share < 50) {
      row.off = true;
      row.note += " \u00b7 only " + pyFixed(*share, 0) + "% on " +
                  unitShortName(ctx, role, target) + ", not scored";
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

// The gate has three outcomes, and comparing with true and false explicitly sends null or a
// missing value to "unverified" instead of "FAIL".
std::string accuracyCell(const Json& stats) {
  const Json& gate = at(stats, "gate_pass");
  std::string out = gate == true    ? "<span class='ok'>pass</span>"
                    : gate == false ? "<span class='bad'>FAIL</span>"
                                    : "<span class='faint'>unverified</span>";
  if (at(stats, "gate_pass_strict") == true)
    out += " <span class='faint'>\u00b7 near-lossless</span>";
  // Only an explicit false counts as a difference; a null or missing check adds nothing.
  if (at(stats, "timed_check") == false)
    out += " <span class='bad'>\u00b7 timed outputs differ</span>";
  return out;
}

// Both texts are filled in one pass over the sorted entries, so the placement blocks follow the
// order of the table rows.
struct Table {
  std::string rows;
  std::string placements;  // the "Where it ran" blocks
};

Table measurementTable(const RenderContext& ctx, const std::vector<const Json*>& group,
                       const TargetMaps& targets) {
  // Indices are sorted instead of the entries, which leaves the caller's group untouched; the
  // chart and the card read that same group in record order.
  std::vector<size_t> indices(group.size());
  for (size_t i = 0; i < indices.size(); ++i) indices[i] = i;
  std::stable_sort(indices.begin(), indices.end(), [&](size_t a, size_t b) {
    const Json& ea = *group[a];
    const Json& eb = *group[b];
    const int oa = order(ctx, at(ea, "role"), at(ea, "target"));
    const int ob = order(ctx, at(eb, "role"), at(eb, "target"));
    if (oa != ob) return oa < ob;
    // Targets and precisions compare as text, so fp16 comes before fp32 and int4 before int8.
    // Entries equal in all three keys keep their record order.
    const std::string ta = pyStr(at(ea, "target")), tb = pyStr(at(eb, "target"));
    if (ta != tb) return ta < tb;
    return pyStr(at(ea, "precision")) < pyStr(at(eb, "precision"));
  });
  Table table;
  for (size_t i : indices) {
    const Json& entry = *group[i];
    const Json& role = at(entry, "role");
    const Json& target = at(entry, "target");
    const Json& stats = m(at(entry, "stats"));
    const std::string chip = roleChip(ctx, role, target);
    const std::string name = e(displayName(targets, target));
    const std::string precision = e(at(entry, "precision"));
    std::string row = "<tr><td>" + chip + "</td><td>" + name + "</td><td>" + precision + "</td>";
    // An entry without stats has no numbers to show, so one wide cell gives the reason, and a skip
    // reason wins over an error. The 3 leading cells plus a span of 7 fill the 10 columns of the
    // header.
    if (stats.empty()) {
      const Json& skipped = at(entry, "skipped");
      const Json& error = at(entry, "error");
      const std::string text = truthy(skipped) ? e(skipped)
                               : truthy(error) ? e(error)
                                               : std::string("failed to load or run");
      table.rows += row + "<td colspan='7' class='" + (truthy(skipped) ? "faint" : "bad") + "'>" +
                    text + "</td></tr>";
      continue;
    }
    const Json& placement = m(at(stats, "placement"));
    // The dash stays for the CPU, which has no accelerator share, and for a placement without a
    // figure.
    std::string accel = "\u2014";
    if (role != "cpu" && !at(placement, "accel_pct").is_null())
      accel = num(at(placement, "accel_pct"), 0) + "%";
    row += "<td class='n'>" + num(at(stats, "ips"), 1, true) + "</td><td class='n'>" +
           num(at(stats, "median_ms"), 2) + "</td><td class='n'>" + num(at(stats, "p99_ms"), 2) +
           "</td><td class='n strong'>" + num(at(stats, "tops"), 2) + "</td><td class='n'>" +
           accel + "</td><td class='n'>" + fidelityCell(stats) + "</td><td>" + accuracyCell(stats) +
           "</td></tr>";
    table.rows += row;
    for (const Json& item : l(at(entry, "crashed_attempts"))) {
      const Json& crash = m(item);
      // One empty cell plus a span of 9 again makes 10 columns; a new column in the header changes
      // both spans.
      table.rows += "<tr><td></td><td colspan='9' class='bad small'>attempt " +
                    e(at(crash, "attempt")) + " crashed: " + e(at(crash, "why")) + "</td></tr>";
    }
    if (role != "cpu" && truthy(at(placement, "segments")))
      table.placements += "<div class='pl'><div class='pl-h'>" + chip + " " + name + " &middot; " +
                          precision + "</div>" + placementStrip(placement) + "</div>";
  }
  return table;
}

std::string card(const RenderContext& ctx, const Json& workload,
                 const std::vector<const Json*>& group, const TargetMaps& targets, bool peak) {
  // The first truthy value of the group stands for the whole workload, since failed entries carry
  // none. If none is found the null is shown as a dash.
  Json gflops;
  for (const Json* entry : group) {
    const Json& value = at(m(at(*entry, "stats")), "gflops");
    if (truthy(value)) {
      gflops = value;
      break;
    }
  }
  // The table is built before the markup because its placement blocks are printed above the rows
  // they come from.
  const Table table = measurementTable(ctx, group, targets);
  std::string out = "<section class='card'><div class='card-h'><h3>" +
                    (peak ? "Peak test &middot; " + shape(workload) : e(workload)) +
                    "</h3><span class='faint'>" + num(gflops, 2) +
                    " GFLOP / inference</span></div>" +
                    workloadChart(chartRows(ctx, group, targets));
  if (!table.placements.empty()) out += "<h4>Where it ran</h4>" + table.placements;
  return out +
         "<details><summary>All measurements</summary><div class='scroll'><table><thead><tr>"
         "<th></th><th>Target</th><th>Precision</th><th class='n'>inf/s</th>"
         "<th class='n'>p50 ms</th><th class='n'>p99 ms</th><th class='n'>TOPS</th>"
         "<th class='n'>On accel.</th><th class='n'>Agreement</th><th>Accuracy</th>"
         "</tr></thead><tbody>" +
         table.rows + "</tbody></table></div></details></section>";
}

}  // namespace

std::string workloadChart(const std::vector<ChartRow>& rows) {
  if (rows.empty()) return "";
  // The largest value as Python's max() finds it: a later value replaces only when greater.
  double scale = rows[0].tops;
  for (const ChartRow& row : rows)
    if (row.tops > scale) scale = row.tops;
  // Bars are scaled against this value, so an all-zero chart needs a divisor other than 0.
  if (scale == 0) scale = 1.0;
  const int64_t height = 28;
  const int64_t count = static_cast<int64_t>(rows.size());
  std::string out = chartOpen(count, height, "Delivered TOPS by target");
  for (int64_t j = 0; j < count; ++j) {
    const ChartRow& row = rows[j];
    // With rows 28 high, row 0 starts at 3, its bar at 11 and its text at 17; row 1 starts at 31,
    // its bar at 39.
    const int64_t y = j * height + 3;
    const Json width = barWidth(row.tops, scale);
    const std::string tops = pyFixed(row.tops, 2);
    // Counts code points, not bytes, so a multibyte character is not split. A label of 30 stays
    // whole; one of 31 becomes 29 plus the ellipsis. Escaping comes after the cut, which could
    // otherwise fall inside an entity.
    const std::string label =
        codePointCount(row.label) > 30 ? firstCodePoints(row.label, 29) + "\u2026" : row.label;
    out += chartRowOpen(y, height, row.label + ": " + tops + " TOPS \u00b7 " + row.note,
                        static_cast<double>(y) + 14.0, e(label));
    out += chartBar(static_cast<double>(y) + 8.0, width,
                    "fill r-" + e(row.cls) + (row.off ? " off" : ""), static_cast<double>(y) + 14.0,
                    num(Json(row.tops), 2), e(row.note));
    out += "</g>";
  }
  return out + chartClose(count, height);
}

std::string workloads(const RenderContext& ctx, const Json& record, bool peak) {
  std::vector<const Json*> selected;
  for (const Json& item : l(at(record, "entries"))) {
    const Json& entry = m(item);
    // An entry whose kind is missing or unknown compares unequal to "peak" and so belongs to the
    // networks section.
    if ((at(entry, "kind") == "peak") == peak) selected.push_back(&entry);
  }
  const TargetMaps targets = targetMaps(record);
  // Workloads keep the sequence of their first appearance in the record. Inside this function the
  // name `order` means this vector and hides the order() function.
  std::vector<Json> order;
  for (const Json* entry : selected)
    if (std::find(order.begin(), order.end(), at(*entry, "workload")) == order.end())
      order.push_back(at(*entry, "workload"));
  std::string cards;
  for (const Json& workload : order) {
    std::vector<const Json*> group;
    for (const Json* entry : selected)
      if (at(*entry, "workload") == workload) group.push_back(entry);
    cards += card(ctx, workload, group, targets, peak);
  }
  if (cards.empty()) return "";
  if (peak)
    return "<section><h2>Peak test</h2><p class='faint small'>Chains of large matrix multiplies in "
           "every number format each engine runs: the most favorable work there is, so the most "
           "TOPS an engine can produce. Each configuration's outputs are checked against a float32 "
           "reference.</p>" +
           cards + "</section>";
  return "<section><h2>Real networks</h2>" + cards + "</section>";
}

}  // namespace zentrik::report
