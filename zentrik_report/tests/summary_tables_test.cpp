// Processors, Large-batch peak, the NPU diagnostics, Run time and System with Methodology.
#include "summary_tables.h"

#include <gtest/gtest.h>

#include "site.h"

namespace zentrik::report {
namespace {

// The tests build small records by hand, pass them to the section functions and search the
// returned HTML for exact fragments, so changes in markup, rounding or cell order show up here.
// Several fragments run across neighbouring cells to fix their order. The records leave members
// out or give them the wrong type on purpose, which pins the placeholders and the cases where a
// section is an empty string. unitsTable and largePeak also need a RenderContext, which carries
// the units found in the record's targets.
bool has(const std::string& html, const std::string& part) {
  return html.find(part) != std::string::npos;
}

// With this context unitsTable has no processors to show and returns nothing, while largePeak
// still renders its rows.
const RenderContext kNoUnits;

// The units are looked up by target, so the context has to come from the same record that is
// rendered with it.
RenderContext unitsOf(const Json& record) {
  return {unitByTarget(record), std::nullopt};
}

// Both targets name the same device model and id, so two engine paths belong to one processor. The
// scores text has to use these two target ids as keys to be matched with them.
Json deviceRecord(const char* scores) {
  return {{"targets", Json::parse(R"([
      {"id": "onnxruntime:cuda-gpu", "role": "gpu", "device": {"kind": "dgpu", "model": "NVIDIA GeForce RTX 4090", "id": "pci-10de-2684"}},
      {"id": "onnxruntime:dml-gpu", "role": "gpu", "device": {"kind": "dgpu", "model": "NVIDIA GeForce RTX 4090", "id": "pci-10de-2684"}}])")},
          {"scores", {{"targets", Json::parse(scores)}}}};
}

TEST(Processors, OnlyWithDeviceDescriptions) {
  const Json record = deviceRecord(
      R"({"onnxruntime:cuda-gpu": {"role": "gpu", "peak": {"tops": 80.0, "precision": "fp16"}}})");
  // The record is the same in both calls and only the context differs, so it is the units that
  // decide whether the section appears.
  EXPECT_EQ(unitsTable(kNoUnits, record), "");
  EXPECT_TRUE(has(unitsTable(unitsOf(record), record), "<section><h2>Processors</h2>"));
}

TEST(Processors, RuntimeCells) {
  // The runtime cell names the path with the best peak: CUDA with 80.0 goes ahead of DirectML with
  // 60.0, which moves to the faint line. Without a peak the cell is a dash. In the last case the
  // large-batch peak of 41.0 beats the ordinary 30.0 and is marked as such. Values below 10 show
  // two decimals here, larger ones one.
  const std::pair<const char*, const char*> cases[] = {
      // Every engine path on the best runtime: no faint line.
      {R"({"onnxruntime:cuda-gpu": {"role": "gpu", "peak": {"tops": 80.0, "precision": "fp16"}}})",
       "<td class='n strong'>80.0 <span class='faint'>fp16</span></td><td class='n "
       "strong'>&mdash;</td><td>CUDA</td></tr>"},
      // Delivered results but no peak: every path in the faint line.
      {R"({"onnxruntime:cuda-gpu": {"role": "gpu", "overall": {"tops": 5.0, "complete": true}},
          "onnxruntime:dml-gpu": {"role": "gpu", "peak": {"tops": null}}})",
       "<td class='n strong'>&mdash;</td><td class='n strong'>5.00 <span "
       "class='faint'>CUDA</span></td><td>—<div class='faint'>CUDA — &middot; DirectML "
       "—</div></td>"},
      // The best delivered result on another runtime than the best peak.
      {R"({"onnxruntime:cuda-gpu": {"role": "gpu", "peak": {"tops": 80.0, "precision": "fp16"}},
          "onnxruntime:dml-gpu": {"role": "gpu", "peak": {"tops": 60.0, "precision": "fp16"}, "overall": {"tops": 7.5, "complete": true}}})",
       "<td class='n strong'>7.50 <span class='faint'>DirectML</span></td><td>CUDA<div "
       "class='faint'>DirectML 60.0</div></td>"},
      {R"({"onnxruntime:cuda-gpu": {"role": "gpu", "peak": {"tops": 30.0}, "large_peak": {"tops": 41.0, "precision": "fp8"}}})",
       "<td class='n strong'>41.0 <span class='faint'>fp8 &middot; large batch</span></td>"},
  };
  for (const auto& [scores, expected] : cases) {
    const Json record = deviceRecord(scores);
    const std::string html = unitsTable(unitsOf(record), record);
    EXPECT_TRUE(has(html, expected)) << scores << "\n" << html;
  }
}

TEST(LargePeak, RowsPerRoleOrNothing) {
  // Scores without a large_peak member and an empty large_peak are treated alike.
  EXPECT_EQ(largePeak(kNoUnits, {{"scores", Json::object()}}), "");
  EXPECT_EQ(largePeak(kNoUnits, {{"scores", {{"large_peak", Json::object()}}}}), "");
  // The npu row has text for its score and no other members, to show that a damaged row is still
  // rendered beside a good one.
  const std::string html =
      largePeak(kNoUnits, {{"scores", {{"large_peak", Json::parse(R"({"gpu": {"tops": 41.04,
      "precision": "fp8", "target": "onnxruntime:cuda-gpu", "workload": "gemm_big"}, "npu": {"tops": "x"}})")}}}});
  // 41.04 is rounded to 41.0, the precision is put in capitals and the target id appears as its
  // engine's short name.
  EXPECT_TRUE(has(html,
                  "<tr><td><span class='chip'><i class='dot r-gpu'></i>GPU</span></td><td class='n "
                  "strong'>41.0</td>"
                  "<td>FP8</td><td>CUDA</td><td class='faint'>gemm_big</td></tr>"))
      << html;
  // A score that is no number becomes a dash, and a missing precision is written as NONE.
  EXPECT_TRUE(has(html, "<td class='n strong'>—</td><td>NONE</td>"));
}

// The stats may be null or an empty object, as for an entry that was not measured.
Json npuEntry(Json stats, const char* kind = "network") {
  return {{"role", "npu"}, {"kind", kind},        {"workload", "w"},
          {"target", "t"}, {"precision", "int8"}, {"stats", stats}};
}

// The defaults are the settings under which the hint about probes appears, so a test changes one
// of them to see it go.
Json diagRecord(Json entries, const char* probes = "none", const char* mode = "benchmark") {
  return {{"entries", entries}, {"config", {{"probes", probes}, {"mode", mode}}}};
}

TEST(Diagnostics, NothingToShowNoSection) {
  // Each record lacks one thing the section needs: a kind other than peak, stats with content, a
  // key that is a diagnostic (ips is none) or the npu role.
  EXPECT_EQ(diagnostics(diagRecord({npuEntry({{"repeat_cv", 0.1}}, "peak")})), "");
  EXPECT_EQ(diagnostics(diagRecord({npuEntry(nullptr), npuEntry(Json::object())})), "");
  EXPECT_EQ(diagnostics(diagRecord({npuEntry({{"ips", 5}})})), "");
  Json gpu = npuEntry({{"repeat_cv", 0.1}});
  gpu["role"] = "gpu";
  EXPECT_EQ(diagnostics(diagRecord({gpu})), "");
}

TEST(Diagnostics, ColumnsFollowTheKeysAndTheHintFollowsTheProbes) {
  // The two entries share no key, so the table needs the columns of both, and each row gets a dash
  // where the other entry has the value.
  const Json entries = {npuEntry({{"repeat_cv", 0.0123}, {"burst_ms", 1.5}}),
                        npuEntry({{"sustain_pct", 97.4}})};
  const std::string html = diagnostics(diagRecord(entries));
  EXPECT_TRUE(has(
      html,
      "<tr><th>Workload</th><th class='n' title='robust spread of the fresh-load attempts "
      "(stable: \u2264 5%)'>Repeat CV</th><th class='n' title='median latency over the first "
      "400 ms'>Burst</th><th class='n' title='last-third pace vs first third'>Sustained</th></tr>"))
      << html;
  // repeat_cv is a fraction and is scaled, 0.0123 to 1.2%, while sustain_pct in the next row is a
  // percentage already, 97.4 to 97%.
  EXPECT_TRUE(
      has(html, "<td class='n'>1.2%</td><td class='n'>1.50 ms</td><td class='n'>—</td></tr>"));
  EXPECT_TRUE(has(html, "<td class='n'>—</td><td class='n'>—</td><td class='n'>97%</td></tr>"));
  EXPECT_TRUE(has(html,
                  "<li><b>Sustained</b>: last-third pace vs first third</li></ul><p class='faint "
                  "small'>Probes are "
                  "not part of the scored run."));

  // A measured probe value removes the hint even though the config still says that no probes ran.
  Json withWake = entries;
  withWake[1]["stats"]["wake_x"] = 3.25;
  const std::string probed = diagnostics(diagRecord(withWake));
  EXPECT_TRUE(has(probed, "'>Wake tax</th>"));
  // 3.25 is exact in binary, so it is a true tie and rounds to the even digit: 3.2, not 3.3.
  EXPECT_TRUE(has(probed, "<td class='n'>3.2&times;</td>"));
  EXPECT_FALSE(has(probed, "Probes are not part"));
  // Either setting is enough to drop the hint: probes other than "none", or a mode other than
  // "benchmark".
  EXPECT_FALSE(has(diagnostics(diagRecord(entries, "standard")), "Probes are not part"));
  EXPECT_FALSE(has(diagnostics(diagRecord(entries, "none", "diagnostics")), "Probes are not part"));
  // w8_x is no probe: it keeps the hint.
  Json w8 = entries;
  w8[0]["stats"]["w8_x"] = 1.5;
  EXPECT_TRUE(has(diagnostics(diagRecord(w8)), "Probes are not part"));
}

TEST(Diagnostics, ValueFormats) {
  // The suffix of a key does not settle its format: contention_x is shown as a percentage, 0.873
  // as 87%, but drift as a factor. 12.5 is a tie and goes to the even 12. A very small value keeps
  // its exponent, and a value that is not a number is printed as nan.
  const std::pair<Json, const char*> cases[] = {
      {{{"gate_s", 0.25}}, "0.25 s"},        {{{"contention_x", 0.873}}, "87%"},
      {{{"repeat_cv", 0.0123}}, "1.2%"},     {{{"repeat_spread", 0.126}}, "13%"},
      {{{"drift", 1.234}}, "1.23&times;"},   {{{"cache_x", 12.5}}, "12&times;"},
      {{{"dispatch_ms", 0.031}}, "0.03 ms"}, {{{"parallel_x", 1.9}}, "1.90&times;"},
      {{{"gate_s", 1e-05}}, "1e-05 s"},      {{{"hetero_x", NAN}}, "nan&times;"},
  };
  for (const auto& [stats, expected] : cases) {
    // Each entry has one key and so one value column, which lets the whole cell be searched for.
    const std::string html = diagnostics(diagRecord({npuEntry(stats)}));
    EXPECT_TRUE(has(html, std::string("<td class='n'>") + expected + "</td>")) << stats << "\n"
                                                                               << html;
  }
}

TEST(RunTime, SharesOfTheWallAndThePackCheck) {
  EXPECT_EQ(runTime({{"timing", Json::object()}}), "");
  EXPECT_EQ(runTime(Json::object()), "");
  // A wall time of 0 leaves nothing to divide by, so the share of a phase is a dash while its
  // seconds are still shown.
  const std::string zero =
      runTime({{"timing", Json::parse(R"({"wall_s": 0, "by_phase": {"load_s": 2.0},
      "by_engine": {"o:cpu": {"attempts": 2, "load_s": 2.0, "loop_s": 3.25}}})")}});
  EXPECT_TRUE(has(zero, "0.0 s in all, 0.0 s of it checking the workload pack.")) << zero;
  EXPECT_TRUE(has(zero, "<tr><td>load</td><td class='n'>2.0</td><td class='n'>&mdash;</td></tr>"));
  // The engine's total is load plus loop, 2.0 + 3.25 = 5.25, a tie that is printed as 5.2.
  EXPECT_TRUE(has(
      zero,
      "<tr><td>o:cpu</td><td class='n'>2</td><td class='n'>5.2</td><td class='n'>2.0</td></tr>"));
  // The shares are taken of the wall time: 10 / 200 = 5% and 50 / 200 = 25%. The phase mine_s has
  // no label of its own and appears under its key.
  const std::string shares = runTime({{"timing", Json::parse(R"({"wall_s": 200, "verify_s": 10,
      "by_phase": {"verify_s": 10, "mine_s": 50}})")}});
  EXPECT_TRUE(has(shares, "200.0 s in all, 10.0 s of it checking")) << shares;
  EXPECT_TRUE(has(shares,
                  "<tr><td>pack check</td><td class='n'>10.0</td><td class='n'>5%</td></tr>"
                  "<tr><td>mine_s</td><td class='n'>50.0</td><td class='n'>25%</td></tr>"));
}

TEST(System, RowsAndTheFaintLine) {
  const Json record =
      Json::parse(R"({"system": {"cpu": "Ryzen", "ram_gb": null, "on_ac_power": true,
      "thermal_state": "nominal", "npu": [{"name": "XDNA"}, {"name": "NPU 4", "driver_version": "32.0.1"}, "junk"]},
      "runtimes": {"cublaslt": {"cublaslt": "13.0.2"}, "odd": {"other": "1"},
                   "onnxruntime": {"onnxruntime": "1.30.0", "ep_devices": ["CUDA", {"ep": "DML", "n": 1}]}},
      "config": {"repeats": 5}, "suite": {"id": "zentrik", "version": "3.3.0"}, "score_version": "3.3",
      "app_version": "3.3.0", "id": "rec-1"})");
  const std::string html = system(record);
  EXPECT_TRUE(has(html,
                  "<tr><th>Chip</th><td>Ryzen</td></tr><tr><th>On AC power</th><td>True</td></tr>"
                  "<tr><th>Thermal state</th><td>nominal</td></tr>"))
      << html;
  // A null value drops the whole row instead of showing an empty one.
  EXPECT_FALSE(has(html, "Memory"));
  // An NPU without a driver version keeps the space after its name, and a list item that is no map
  // gives a row with None.
  EXPECT_TRUE(
      has(html,
          "<tr><th>NPU</th><td>XDNA </td></tr><tr><th>NPU</th><td>NPU 4 driver 32.0.1</td></tr>"
          "<tr><th>NPU</th><td>None </td></tr>"));
  // A runtime's version is looked up under the runtime's own name. "odd" has only the key "other",
  // so its cell stays empty.
  EXPECT_TRUE(has(
      html,
      "<tr><th>Runtime: cublaslt</th><td>13.0.2</td></tr><tr><th>Runtime: odd</th><td></td></tr>"));
  // Each device gets a row with a blank heading. Text is shown as it is and a map in Python's
  // notation, with its quotes escaped for HTML.
  EXPECT_TRUE(has(html,
                  "<tr><th></th><td>CUDA</td></tr><tr><th></th><td>{&#x27;ep&#x27;: "
                  "&#x27;DML&#x27;, &#x27;n&#x27;: 1}</td></tr>"));
  EXPECT_TRUE(has(html, "<p class='small'>Score v3.3: the Zentrik score is the most TOPS"));
  // The count in the method text comes from config.repeats.
  EXPECT_TRUE(has(html, "the median of 5 fresh-load attempts"));
  EXPECT_TRUE(has(html, "Full method: " + siteHost() + "/methodology.</p>"));
  EXPECT_TRUE(has(html,
                  "<p class='faint small'>Suite zentrik 3.3.0 &middot; Zentrik 3.3.0 &middot; "
                  "record rec-1</p>"));
  Json withMachine = record;
  // The first 12 characters of the machine id are shown, split 8 and 4 by a dash. Without the id
  // the line ends after the record, as checked above.
  withMachine["machine_id"] = "0123456789abcdef";
  EXPECT_TRUE(has(system(withMachine), "record rec-1 &middot; machine 01234567-89ab</p>"));
}

}  // namespace
}  // namespace zentrik::report
