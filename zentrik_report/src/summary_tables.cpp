/*
 * Builds report sections as HTML strings straight from the result record. The section builders
 * collect their table rows first and then wrap them in fixed markup, which lets most of them
 * return nothing when no row came out. The diagnostics table is driven by a constant column list:
 * the columns that have a number in some row are picked, and that same selection produces the
 * header, the cells, the legend and the decision whether to add the hint about probes. The
 * processor and run-time sections render views computed elsewhere from the record. Apart from
 * constant tables no state is shared between calls.
 */
#include "summary_tables.h"

#include <cmath>

#include "cells.h"
#include "json/pyformat.h"
#include "run/run_time.h"
#include "site.h"
#include "suite/engines.h"

namespace zentrik::report {
namespace {

// These formatters share one signature so that the column list can hold them as plain function
// pointers. Their result goes into the table cell unescaped, so they must return finished HTML,
// which is why some of them can use entities.
std::string pct1(double v) {
  return pyPercent(v, 1);
}
std::string pct0(double v) {
  return pyPercent(v, 0);
}
std::string ms2(double v) {
  return pyFixed(v, 2) + " ms";
}
std::string times2(double v) {
  return pyFixed(v, 2) + "&times;";
}
std::string times1(double v) {
  return pyFixed(v, 1) + "&times;";
}
std::string times0(double v) {
  return pyFixed(v, 0) + "&times;";
}
// Takes a value that is already in percent: 97.4 shows as 97%, with no scaling by 100.
std::string percent0(double v) {
  return pyFixed(v, 0) + "%";
}
std::string seconds(double v) {
  return pyG(v) + " s";
}

// A missing, non-numeric, NaN or infinite figure becomes a dash instead of an error; 41.26 shows
// as 41.3.
std::string fixed1OrDash(const Json& tops) {
  return isNumber(tops) && std::isfinite(asDouble(tops)) ? pyFixed(asDouble(tops), 1) : "\u2014";
}

}  // namespace

// The list is built on the first call and lives until the program ends, so the pointers to its
// elements that diagnostics collects stay valid. Its order is the order of the table columns and
// of the legend. The last member marks probe columns; one of them with data suppresses the hint of
// probesElsewhere, so the flag affects more than this list.
const std::vector<DiagColumn>& diag() {
  static const std::vector<DiagColumn> columns = {
      {"repeat_cv", "Repeat CV", pct1,
       "robust spread of the fresh-load attempts (stable: \u2264 5%)", false},
      {"repeat_spread", "Repeat spread", pct0, "fastest vs slowest fresh-load attempt", false},
      {"burst_ms", "Burst", ms2, "median latency over the first 400 ms", false},
      {"drift", "Drift", times2, "slowest 250 ms window vs the attempt median", false},
      {"sustain_pct", "Sustained", percent0, "last-third pace vs first third", false},
      {"parallel_x", "2-stream", times2, "throughput with 2 concurrent requests", true},
      {"parallel4_x", "4-stream", times2, "throughput with 4 concurrent requests", true},
      {"dispatch_ms", "Dispatch", ms2, "per-call overhead reclaimed by batching", true},
      {"wake_x", "Wake tax", times1, "first inference after 0.75 s idle vs steady", true},
      {"gate_s", "Gates after", seconds, "shortest idle gap that triggers the wake tax", true},
      {"contention_x", "Under GPU load", pct0, "NPU throughput kept while the GPU is busy", true},
      {"hetero_x", "NPU+GPU", times2, "system throughput co-scheduling both engines", true},
      {"auto_x", "Auto sched.", times2, "runtime's own placement vs forced NPU", true},
      {"cache_x", "Cache", times0, "first load vs cached reload", true},
      {"w8_x", "W8", times2, "int8 weights vs fp16 (same graph)", false},
      {"w4_x", "W4", times2, "4-bit palettized weights vs fp16", true},
  };
  return columns;
}

// The units in the context decide whether the section appears, while the rows come from the views
// of the record itself.
std::string unitsTable(const RenderContext& ctx, const Json& record) {
  if (ctx.units.empty()) return "";
  std::string rows;
  for (const UnitView& view : unitViews(record)) {
    // The runtime that reached the peak, or none if the unit has no peak. The delivered cell and
    // the runtimes cell below both compare against it, to avoid naming the same runtime twice.
    std::optional<std::string> best;
    if (!view.peak.empty()) best = runtimeLabel(pyStr(at(view.peak, "target")));
    // The first path's target stands for the unit in the role chip; a unit without paths passes an
    // empty text.
    const Json first = view.paths.empty() ? Json("") : Json(view.paths.front().target);
    std::string peak = "&mdash;";
    if (!view.peak.empty()) {
      // A unit with a peak must have a numeric TOPS figure, otherwise this throws; only a unit
      // with no peak at all shows a dash. The span opened here is closed after the optional
      // large-batch note.
      peak = pyFixed(requireNumber(at(view.peak, "tops"), "peak tops"), 1) +
             " <span class='faint'>" + e(at(view.peak, "precision"));
      if (at(view.peak, "tier") == "large") peak += " &middot; large batch";
      peak += "</span>";
    }
    std::string delivered = "&mdash;";
    if (!view.overall.empty()) {
      // Shown with two decimals, against one for the peak.
      delivered = pyFixed(requireNumber(at(view.overall, "tops"), "delivered tops"), 2);
      const std::string runtime = runtimeLabel(pyStr(at(view.overall, "target")));
      // The runtime is named here when it differs from the peak's, or when there is no peak to
      // compare with. If both figures came from the same runtime, the last cell of the row already
      // says so.
      if (!best || runtime != *best) delivered += " <span class='faint'>" + e(runtime) + "</span>";
    }
    std::string runtimes = best ? e(*best) : "\u2014";
    std::vector<std::string> others;
    // Paths are compared by runtime label, so every path that carries the best runtime's label is
    // left out, not just the one that made the peak. The others are listed with their own peak,
    // such as "12.3", or a dash when it is absent or not finite.
    for (const EnginePath& path : view.paths)
      if (!best || path.runtime != *best)
        others.push_back(
            e(path.runtime) + " " +
            (path.tops && std::isfinite(*path.tops) ? pyFixed(*path.tops, 1) : "\u2014"));
    if (!others.empty()) runtimes += "<div class='faint'>" + join(others, " &middot; ") + "</div>";
    rows += "<tr><td>" + roleChip(ctx, Json(), first) + "</td><td>" + e(view.unit.model) +
            "</td><td class='n strong'>" + peak + "</td><td class='n strong'>" + delivered +
            "</td><td>" + runtimes + "</td></tr>";
  }
  if (rows.empty()) return "";
  return "<section><h2>Processors</h2><div class='scroll'><table><thead><tr><th></th>"
         "<th>Device</th><th class='n'>Peak TOPS</th><th class='n'>Delivered TOPS</th>"
         "<th>Best runtime (others: peak TOPS)</th></tr></thead><tbody>" +
         rows +
         "</tbody></table></div><p class='faint small'>Each processor's best engine; several "
         "runtimes can reach the same chip. Every engine is listed under Engines.</p></section>";
}

// The score map under "large_peak" has one peak per role, and each becomes a row. A peak without a
// usable TOPS figure keeps its row with a dash, unlike in the processors table, where it is an
// error.
std::string largePeak(const RenderContext& ctx, const Json& record) {
  const Json& large = m(at(m(at(record, "scores")), "large_peak"));
  if (large.empty()) return "";
  std::string rows;
  for (const auto& [role, value] : large.items()) {
    const Json& peak = m(value);
    const Json& target = at(peak, "target");
    rows += "<tr><td>" + roleChip(ctx, Json(role), target) + "</td><td class='n strong'>" +
            fixed1OrDash(at(peak, "tops")) + "</td><td>" + e(upper(at(peak, "precision"))) +
            "</td><td>" + e(runtimeLabel(pyStr(target))) + "</td><td class='faint'>" +
            e(at(peak, "workload")) + "</td></tr>";
  }
  return "<section><h2>Large-batch peak</h2><div class='scroll'><table><thead><tr><th></th>"
         "<th class='n'>TOPS</th><th>Format</th><th>Runtime</th><th>Shape</th></tr></thead>"
         "<tbody>" +
         rows +
         "</tbody></table></div><p class='faint small'>The peak test's chain at a batch big "
         "enough to keep a large GPU busy (discrete GPUs only). It counts in the Zentrik score: "
         "the score is the best of this and the standard peak test.</p></section>";
}

// Selects rows first, then columns, then writes the table, because the header depends on which
// columns have data in the selected rows.
std::string diagnostics(const Json& record) {
  std::vector<const Json*> rows;
  for (const Json& item : l(at(record, "entries"))) {
    const Json& entry = m(item);
    // Peak tests are left out, as are NPU entries without stats, which would give a row of dashes.
    if (at(entry, "role") == "npu" && truthy(at(entry, "stats")) && at(entry, "kind") != "peak")
      rows.push_back(&entry);
  }
  std::vector<const DiagColumn*> columns;
  // Walking the columns on the outside keeps their fixed order whichever entry supplies the
  // number. If one entry has auto_x and another burst_ms, the table shows Burst first and then
  // Auto sched.
  for (const DiagColumn& column : diag())
    for (const Json* entry : rows)
      if (isNumber(at(m(at(*entry, "stats")), column.key))) {
        columns.push_back(&column);
        // One number is enough; without this break a column would be added once for each entry
        // that has it.
        break;
      }
  // Entries whose stats hold none of the listed figures also give no section, and then no probe
  // hint either.
  if (rows.empty() || columns.empty()) return "";
  std::string head, body, legend;
  // Header and legend come from the same selection, so the legend explains just the columns on
  // show.
  for (const DiagColumn* column : columns) {
    head += "<th class='n' title='" + e(column->legend) + "'>" + column->label + "</th>";
    legend += "<li><b>" + column->label + "</b>: " + column->legend + "</li>";
  }
  for (const Json* entry : rows) {
    const Json& stats = m(at(*entry, "stats"));
    body += "<tr><td>" + e(at(*entry, "workload")) + "<div class='faint'>" +
            e(at(*entry, "target")) + " &middot; " + e(at(*entry, "precision")) + "</div></td>";
    // Uses the same column list as the header and writes a cell even without a number, so the
    // values stay under their headings.
    for (const DiagColumn* column : columns) {
      const Json& value = at(stats, column->key);
      body += "<td class='n'>" + (isNumber(value) ? column->format(asDouble(value)) : "\u2014") +
              "</td>";
    }
    body += "</tr>";
  }
  return "<section><h2>NPU under real conditions</h2><p class='faint'>Diagnostics on top of the "
         "scored loop. They don't affect the score; they explain it.</p><div class='scroll'>"
         "<table><thead><tr><th>Workload</th>" +
         head + "</tr></thead><tbody>" + body +
         "</tbody></table></div><ul class='legend small faint'>" + legend + "</ul>" +
         probesElsewhere(record, columns) + "</section>";
}

// Diagnostics passes just the columns that have data, so a probe column in the list means probe
// results are already on the page. With Burst and Drift alone the hint appears; with Dispatch
// among them it does not.
std::string probesElsewhere(const Json& record, const std::vector<const DiagColumn*>& columns) {
  const Json& config = m(at(record, "config"));
  // The setting must be exactly "none": a record that does not mention probes gets no hint. A
  // diagnostics run is excluded because the hint would point the reader to the run they are
  // looking at.
  if (at(config, "probes") != "none" || at(config, "mode") == "diagnostics") return "";
  for (const DiagColumn* column : columns)
    if (column->probe) return "";
  return "<p class='faint small'>Probes are not part of the scored run. The diagnostics "
         "(concurrency, batching, wake from idle) are a run of their own: <b>Run Diagnostics</b> "
         "in "
         "the app, or <code>zentrik diagnose</code>.</p>";
}

// Two tables side by side from one view: time per engine and time per phase. A record for which no
// view can be made gives no section.
std::string runTime(const Json& record) {
  const std::optional<RunTimeView> view = runTimeView(record);
  if (!view) return "";
  std::string engines, phases;
  for (const EngineTime& engine : view->engines)
    engines += "<tr><td>" + e(engine.engine) + "</td><td class='n'>" +
               std::to_string(engine.attempts) + "</td><td class='n'>" +
               pyFixed(engine.seconds, 1) + "</td><td class='n'>" + pyFixed(engine.loadSeconds, 1) +
               "</td></tr>";
  // The share is taken of the whole wall time, not of the sum of the phases, so the column need
  // not add up to 100%. With 120 s in all, a phase of 30 s shows 25%. A wall time of zero gives a
  // dash, which avoids the division.
  for (const auto& [label, secs] : view->phases)
    phases += "<tr><td>" + e(label) + "</td><td class='n'>" + pyFixed(secs, 1) +
              "</td><td class='n'>" +
              (view->wallSeconds > 0 ? pyFixed(secs / view->wallSeconds * 100, 0) + "%"
                                     : std::string("&mdash;")) +
              "</td></tr>";
  return "<section class='two'><div><h2>Run time</h2><p class='faint small'>" +
         pyFixed(view->wallSeconds, 1) + " s in all, " + pyFixed(view->verifySeconds, 1) +
         " s of it checking the workload pack. Attempts and seconds per engine; load is each fresh "
         "load before its timed loop.</p><div class='scroll'><table><thead><tr><th>Engine</th>"
         "<th class='n'>Attempts</th><th class='n'>Seconds</th><th class='n'>Load s</th></tr>"
         "</thead><tbody>" +
         engines +
         "</tbody></table></div></div><div><h2>Where the time went</h2><div class='scroll'><table>"
         "<thead><tr><th>Phase</th><th class='n'>Seconds</th><th class='n'>Share</th></tr></thead>"
         "<tbody>" +
         phases +
         "</tbody></table></div><p class='faint small'>Timing is not part of the score.</p></div>"
         "</section>";
}

// Puts the machine's facts beside a description of the scoring method. The facts list fixes the
// order and the labels of the first rows; NPUs and runtimes follow.
std::string system(const Json& record) {
  static const std::vector<std::pair<const char*, const char*>> facts = {
      {"cpu", "Chip"},
      {"device_model", "Model"},
      {"os", "OS"},
      {"os_version", "OS version"},
      {"os_build", "Build"},
      {"arch", "Arch"},
      {"ram_gb", "Memory (GB)"},
      {"on_ac_power", "On AC power"},
      {"power_mode", "Power mode"},
      {"soc", "SoC"},
      {"form_factor", "Form factor"},
      {"thermal_state", "Thermal state"}};
  const Json& sys = m(at(record, "system"));
  std::string rows;
  // Label and value pass through the same call here, so the callers below hand over raw text and
  // must not add markup.
  const auto row = [&rows](const std::string& label, const Json& value) {
    rows += "<tr><th>" + e(label) + "</th><td>" + e(value) + "</td></tr>";
  };
  // The test is for null rather than for a truthy value, so a recorded false, such as on_ac_power
  // on battery, still gets its row.
  for (const auto& [key, label] : facts)
    if (!at(sys, key).is_null()) row(label, at(sys, key));
  // One row per NPU, with the driver version added to the name when it is known.
  for (const Json& item : l(at(sys, "npu"))) {
    const Json& npu = m(item);
    const Json& driver = at(npu, "driver_version");
    row("NPU", pyStr(at(npu, "name")) + " " + (truthy(driver) ? "driver " + pyStr(driver) : ""));
  }
  for (const auto& [backend, value] : m(at(record, "runtimes")).items()) {
    const Json& versions = m(value);
    // Takes the first non-empty version in the order of this list, so a backend that reports both
    // onnxruntime and coreml shows the onnxruntime one. With none of them the row still appears,
    // with an empty value.
    Json version = "";
    for (const char* key : {"onnxruntime", "coremltools", "mlx", "litert", "coreml", "cublaslt"})
      if (truthy(at(versions, key))) {
        version = at(versions, key);
        break;
      }
    row("Runtime: " + backend, version);
    // Devices reported by the runtime go below its row with an empty label, so they read as
    // belonging to it.
    for (const Json& device : l(at(versions, "ep_devices"))) row("", device);
  }
  const Json& config = m(at(record, "config"));
  const Json& suite = m(at(record, "suite"));
  std::string faint = "Suite " + e(at(suite, "id")) + " " + e(at(suite, "version")) +
                      " &middot; Zentrik " + e(at(record, "app_version")) + " &middot; record " +
                      e(at(record, "id"));
  // The machine id is shown in its shortened form, and left out when the record has none.
  if (truthy(at(record, "machine_id")))
    faint += " &middot; machine " + e(shortMachineId(at(record, "machine_id")));
  // The score version, the number of repeats and the site host are filled in; the rest is fixed
  // prose. The limits it quotes, such as 90% of the work verified on the accelerator and half the
  // work for delivered TOPS, are not read from the record, so a change to scoring must be made in
  // this text as well.
  return "<section class='two'><div><h2>System</h2><table class='kv'>" + rows +
         "</table></div><div><h2>Methodology</h2><p class='small'>Score v" +
         e(at(record, "score_version")) +
         ": the Zentrik score is the most TOPS any engine produced on the peak test (chains of "
         "large matrix multiplies, every number format the engine runs, outputs checked against a "
         "float32 reference; on an accelerator at least 90% of the work verified there). TOPS = "
         "FLOPs per inference at 2 operations per multiply-accumulate times measured inferences "
         "per "
         "second. Delivered TOPS: the geometric mean over the real networks, each using the "
         "engine's fastest variant whose outputs over the workload's eval set pass its accuracy "
         "gate (gates derived by rule from CPU references, before any accelerator is measured), "
         "counted on an accelerator only when at least half its work ran there. Every result is "
         "the median of " +
         e(at(config, "repeats")) +
         " fresh-load attempts spread across the run, timed the way apps run inference (outputs "
         "left in the runtime's buffers); timed loops cycle distinct inputs and their outputs are "
         "checked. Full method: " +
         e(siteHost()) + "/methodology.</p><p class='faint small'>" + faint +
         "</p></div></section>";
}

}  // namespace zentrik::report
