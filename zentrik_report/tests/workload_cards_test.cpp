// The workload sections: which entries reach the chart, the measurement table's rows, placement
// blocks and the headings.
#include "workload_cards.h"

#include <gtest/gtest.h>

#include "base/errors.h"

namespace zentrik::report {
namespace {

bool has(const std::string& html, const std::string& part) {
  return html.find(part) != std::string::npos;
}

// Matches may overlap, because the search resumes one character after the last hit rather than
// after the whole match.
size_t count(const std::string& html, const std::string& part) {
  size_t n = 0;
  for (size_t at = html.find(part); at != std::string::npos; at = html.find(part, at + 1)) ++n;
  return n;
}

// The kind follows from the workload name: a name starting with "gemm" gives a peak entry, any
// other a network entry. The keys of `extra` are written last, so a test can add a field or
// replace a default one.
Json entry(const char* target, const char* role, const char* workload, Json stats,
           Json extra = Json::object()) {
  Json e = {{"target", target},
            {"role", role},
            {"workload", workload},
            {"precision", "fp16"},
            {"kind", std::string(workload).starts_with("gemm") ? "peak" : "network"},
            {"stats", stats}};
  for (const auto& [k, v] : extra.items()) e[k] = v;
  return e;
}

// By default a measurement is accepted (gate_pass true), takes 2.5 ms and has ten times as many
// ips as TOPS, so stats(7.0) gives 70 ips. `extra` overrides these values in the same way as in
// entry().
Json stats(double tops, Json extra = Json::object()) {
  Json s = {{"tops", tops}, {"ips", tops * 10}, {"median_ms", 2.5}, {"gate_pass", true}};
  for (const auto& [k, v] : extra.items()) s[k] = v;
  return s;
}

Json record(Json entries, Json targets = Json::array()) {
  return {{"entries", entries}, {"targets", targets}};
}

// A default context, shared by the tests, so names come from the record's own targets list or,
// failing that, from the target id.
const RenderContext kNoUnits;

// The last argument picks the section: true for peak entries, false for networks. A section
// without entries of its kind is an empty string, with no heading left behind.
TEST(WorkloadCards, EachSectionTakesOnlyItsKindOfEntries) {
  const Json networksOnly = record({entry("ort:cpu", "cpu", "resnet", stats(1))});
  EXPECT_EQ(workloads(kNoUnits, networksOnly, true), "");
  EXPECT_TRUE(
      workloads(kNoUnits, networksOnly, false).starts_with("<section><h2>Real networks</h2>"));
  const Json peakOnly = record({entry("ort:cpu", "cpu", "gemm_8x8x2", stats(1))});
  EXPECT_EQ(workloads(kNoUnits, peakOnly, false), "");
  const std::string peak = workloads(kNoUnits, peakOnly, true);
  EXPECT_TRUE(
      peak.starts_with("<section><h2>Peak test</h2><p class='faint small'>Chains of large"));
  // The heading is built from the workload id: gemm_8x8x2 is shown as 8×8 with 2 layers.
  EXPECT_TRUE(has(peak, "<h3>Peak test &middot; 8&times;8 &middot; 2 layers</h3>"));
  // An entry that has no kind at all still has to show up, and it does so among the networks.
  Json noKind = entry("ort:cpu", "cpu", "resnet", stats(1));
  noKind.erase("kind");
  EXPECT_TRUE(has(workloads(kNoUnits, record({noKind}), false), "<h3>resnet</h3>"));
}

// Two accepted GPU entries (5 and 7 TOPS) and one rejected NPU entry (9 TOPS) give one bar, the
// 7.00 one. The rejected entry gets no bar although it is the fastest, yet the table keeps all
// three rows, so a failure stays visible.
TEST(WorkloadCards, TheBestAcceptedEntryOfATargetIsItsOnlyBar) {
  const std::string html = workloads(
      kNoUnits, record({entry("ort:gpu", "gpu", "resnet", stats(5.0)),
                        entry("ort:gpu", "gpu", "resnet", stats(7.0)),
                        entry("ort:npu", "npu", "resnet", stats(9.0, {{"gate_pass", false}}))}));
  EXPECT_EQ(count(html, "<g class='bar-row'>"), 1u) << html;
  EXPECT_TRUE(has(html, "<title>ort:gpu: 7.00 TOPS · fp16 · 2.50 ms</title>"));
  EXPECT_EQ(count(html, "<tr><td><span class='chip'>"), 3u);
  EXPECT_TRUE(has(html, "<td><span class='bad'>FAIL</span></td>"));

  // With nothing accepted the chart is left out, but the card keeps its heading and its table of
  // measurements.
  const std::string rejected = workloads(
      kNoUnits, record({entry("ort:npu", "npu", "resnet", stats(9.0, {{"gate_pass", false}}))}));
  EXPECT_FALSE(has(rejected, "<svg")) << rejected;
  EXPECT_TRUE(has(rejected, "<h3>resnet</h3>"));
  EXPECT_TRUE(has(rejected, "<summary>All measurements</summary>"));
}

// The same placement, 37.5% on the accelerator, is rendered for two roles. The NPU bar gets the
// "off" class and a note with the share rounded to 38%.
TEST(WorkloadCards, MostlyOffTheAcceleratorIsDrawnFaintAndNamed) {
  const Json placement = {{"placement", {{"accel_pct", 37.5}}}};
  const std::string npu =
      workloads(kNoUnits, record({entry("ort:npu", "npu", "resnet", stats(2, placement))}));
  EXPECT_TRUE(has(npu, "class='fill r-npu off'/>")) << npu;
  EXPECT_TRUE(has(npu, "fp16 · 2.50 ms · only 38% on NPU, not scored</title>"));
  EXPECT_TRUE(has(npu, "<td class='n'>38%</td>"));
  // On a CPU target the share has no meaning: the bar stays plain, the note is missing and the
  // table cell shows a dash instead of 38%.
  const std::string cpu =
      workloads(kNoUnits, record({entry("ort:cpu", "cpu", "resnet", stats(2, placement))}));
  EXPECT_TRUE(has(cpu, "class='fill r-cpu'/>")) << cpu;
  EXPECT_FALSE(has(cpu, "only"));
  EXPECT_TRUE(has(cpu, "<td class='n strong'>2.00</td><td class='n'>—</td>"));
}

// Each of the three rows has another reason for having no figures: a skip reason in faint text, an
// error message with its markup escaped, and a fixed text when the entry gives no reason. One cell
// across seven columns replaces the figures.
TEST(WorkloadCards, RowsWithoutAMeasurement) {
  const std::string html = workloads(
      kNoUnits,
      record({entry("ort:cpu", "cpu", "resnet", nullptr,
                    {{"skipped", "known crash"},
                     {"crashed_attempts", {{{"attempt", 2}, {"why", "x"}}}}}),
              entry("ort:gpu", "gpu", "resnet", Json::object(), {{"error", "Boom: <bad>"}}),
              entry("ort:npu", "npu", "resnet", nullptr)}));
  EXPECT_TRUE(has(html, "<td colspan='7' class='faint'>known crash</td></tr>")) << html;
  EXPECT_TRUE(has(html, "<td colspan='7' class='bad'>Boom: &lt;bad&gt;</td></tr>"));
  EXPECT_TRUE(has(html, "<td colspan='7' class='bad'>failed to load or run</td></tr>"));
  // The skipped entry also carries a crashed attempt, which must not get a line of its own.
  EXPECT_FALSE(has(html, "crashed:"));
  EXPECT_FALSE(has(html, "<svg"));
  EXPECT_TRUE(has(html, "<span class='faint'>— GFLOP / inference</span>"));
}

// One row takes in the awkward inputs together: a text where a number belongs, an unknown gate
// result, a malformed crash record and a target with a display name.
TEST(WorkloadCards, AMeasuredRowWithCrashesPlacementAndVerdicts) {
  const Json segments = {{"accel_pct", 90},
                         {"segments", {{{"dev", "NPU"}, {"count", 9}, {"share", 1}}}}};
  const std::string html = workloads(
      kNoUnits,
      record({entry("ort:npu", "npu", "resnet",
                    stats(3, {{"ips", 12345.678},
                              {"p99_ms", "slow"},
                              {"gflops", 0.5},
                              {"placement", segments},
                              {"gate_pass", nullptr},
                              {"gate_pass_strict", true},
                              {"timed_check", false}}),
                    {{"crashed_attempts", {{{"attempt", 3}, {"why", "exit <139>"}}, "junk"}}})},
             {{{"id", "ort:npu"}, {"name", "Ryzen AI"}}}));
  // The ips value 12345.678 is rounded to one decimal and grouped as 12,345.7. The p99 value
  // "slow" is not a number and becomes a dash instead of stopping the report.
  EXPECT_TRUE(has(html,
                  "<td>Ryzen AI</td><td>fp16</td><td class='n'>12,345.7</td><td class='n'>2.50</td>"
                  "<td class='n'>—</td><td class='n strong'>3.00</td><td class='n'>90%</td>"))
      << html;
  // The three verdicts stand side by side: a null gate_pass reads as unverified rather than
  // failed, a true gate_pass_strict adds near-lossless, and a false timed_check adds the warning
  // about timed outputs.
  EXPECT_TRUE(
      has(html,
          "<td><span class='faint'>unverified</span> <span class='faint'>· near-lossless</span> "
          "<span class='bad'>· timed outputs differ</span></td></tr>"));
  // Crash lines follow the measured row. The text "junk" in place of a crash object still gets a
  // line, with attempt number and reason left empty, hence the two spaces after "attempt".
  EXPECT_TRUE(has(
      html,
      "<tr><td></td><td colspan='9' class='bad small'>attempt 3 crashed: exit &lt;139&gt;</td></tr>"
      "<tr><td></td><td colspan='9' class='bad small'>attempt  crashed: </td></tr>"));
  EXPECT_TRUE(
      has(html,
          "<h4>Where it ran</h4><div class='pl'><div class='pl-h'><span class='chip'><i class='dot "
          "r-npu'></i>NPU</span> Ryzen AI &middot; fp16</div><div class='strip'"));
  EXPECT_TRUE(has(html, "<span class='faint'>0.50 GFLOP / inference</span>"));
}

// A label of 30 code points is kept whole, while one of 31 is cut to 29 plus an ellipsis, so a cut
// label is also 30 long.
TEST(WorkloadCards, LongLabelsAreCutToTwentyNineCodePoints) {
  std::string thirty, thirtyOne;
  for (int i = 0; i < 30; ++i) thirty += "\u00e9";
  thirtyOne = thirty + "&";
  const std::string html = workloads(
      kNoUnits, record({entry("a", "cpu", "w", stats(1)), entry("b", "cpu", "w", stats(2))},
                       {{{"id", "a"}, {"name", thirty}}, {{"id", "b"}, {"name", thirtyOne}}}));
  EXPECT_TRUE(has(html, "class='lbl'>" + thirty + "</text>")) << html;
  // The letter takes two bytes in UTF-8, so 29 of them are 58 bytes. Cutting by bytes would give
  // another length and could split a letter.
  EXPECT_TRUE(has(html, "class='lbl'>" + thirty.substr(0, 29 * 2) + "\u2026</text>"));
  // The tooltip keeps the full name, with the ampersand escaped.
  EXPECT_TRUE(has(html, "<title>" + thirty + "&amp;: 2.00 TOPS"));
}

// The CPU has the highest figure, 9 TOPS, and is still drawn last, so the kind of unit outranks
// speed. The two GPUs are added in reverse order, which shows that the chart (4 TOPS before 3) and
// the table (gpu-a before gpu-b) both sort.
TEST(WorkloadCards, ChartAndTableOrder) {
  // Without units the NPU comes first; equal kinds by TOPS; the table by target id, then precision.
  const std::string html = workloads(
      kNoUnits,
      record({entry("ort:cpu", "cpu", "w", stats(9)), entry("ort:gpu-b", "gpu", "w", stats(3)),
              entry("ort:gpu-a", "gpu", "w", stats(4)), entry("ort:npu", "npu", "w", stats(1))}));
  const size_t npu = html.find("<title>ort:npu"), a = html.find("<title>ort:gpu-a"),
               b = html.find("<title>ort:gpu-b"), cpu = html.find("<title>ort:cpu");
  EXPECT_LT(npu, a);
  EXPECT_LT(a, b);
  EXPECT_LT(b, cpu);
  const size_t ta = html.find("<td>ort:gpu-a</td>"), tb = html.find("<td>ort:gpu-b</td>");
  EXPECT_LT(ta, tb);
  // A tops value that is not a number is an error, unlike the p99 text above, which is shown as a
  // dash.
  EXPECT_THROW(workloads(kNoUnits, record({entry("x", "cpu", "w", {{"tops", "many"}})})),
               TypeError);
}

}  // namespace
}  // namespace zentrik::report
