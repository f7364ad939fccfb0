// The Engines, Best engine per workload and Precision profile sections.
#include "engines_table.h"

#include <gtest/gtest.h>

#include "base/errors.h"

namespace zentrik::report {
namespace {

bool has(const std::string& html, const std::string& part) {
  return html.find(part) != std::string::npos;
}

// `extra` supplies the other keys under "scores". The targets are set last, so they would replace
// a "targets" key given there.
Json withTargets(const char* targets, const char* extra = "{}") {
  Json scores = Json::parse(extra);
  scores["targets"] = Json::parse(targets);
  return {{"scores", scores}};
}

// Without units, chips and row order fall back on the role stored in each score.
const RenderContext kNoUnits;

// A best engine alone is not enough: with no scored target the sections below the table are left
// out too.
TEST(EnginesTable, NoScoredTargetsNoSectionsAtAll) {
  EXPECT_EQ(targetsTable(kNoUnits, withTargets("{}", R"({"best_engine": {"w": {"tops": 1}}})")),
            "");
  EXPECT_EQ(targetsTable(kNoUnits, Json::object()), "");
}

// Kind outranks speed: the NPU leads with 1 TOPS and the CPU comes last with 99. Peak only decides
// between the two GPUs, where 20 goes before 10. The names sort differently from the expected
// rows, so alphabetical order would fail.
TEST(EnginesTable, RowsSortByKindThenPeak) {
  const std::string html = targetsTable(kNoUnits, withTargets(R"({
      "o:gpu-slow": {"role": "gpu", "peak": {"tops": 10.0}},
      "o:cpu": {"role": "cpu", "peak": {"tops": 99.0}},
      "o:gpu-fast": {"role": "gpu", "peak": {"tops": 20.0}},
      "o:npu": {"role": "npu", "peak": {"tops": 1.0}}})"));
  const size_t npu = html.find("o:npu<"), fast = html.find("o:gpu-fast<"),
               slow = html.find("o:gpu-slow<"), cpu = html.find("o:cpu<");
  EXPECT_LT(npu, fast);
  EXPECT_LT(fast, slow);
  EXPECT_LT(slow, cpu);
}

// Each case renders a record with the single target "o:x" and looks for one fragment, so a case
// pins a few neighbouring cells and leaves the rest of the row open.
TEST(EnginesTable, CellsOfOneTarget) {
  // A large-batch peak of 40.2 replaces the ordinary 35.0 and says so. An incomplete overall score
  // keeps its number with a star, 3.456 as 3.46*, and names the missing workloads in both the
  // tooltip and the last column. A residency of 72.5 prints as 72% because the tie rounds to the
  // even digit, and the CPU row shows a dash for the same figure. Missing names may be numbers,
  // and text is escaped in attributes as well as in cells.
  const std::pair<const char*, const char*> cases[] = {
      {R"({"role": "gpu", "peak": {"tops": 35.0, "precision": "fp16"}, "large_peak": {"tops": 40.2, "precision": "fp16"}})",
       "<td class='n strong'>40.2 <span class='faint'>fp16 &middot; large batch</span></td>"},
      {R"({"role": "gpu", "peak": {"tops": 35.0, "precision": "fp16", "stable": false}})",
       "<td class='n strong'>35.0 <span class='faint'>fp16</span></td><td class='n'>NO</td>"},
      {R"({"role": "gpu", "peak": {"tops": null}})",
       "<td class='n strong'>&mdash;</td><td class='n'>—</td>"},
      {R"({"role": "gpu", "overall": {}})",
       "<td class='n strong'>&mdash;</td><td class='n'>&mdash;</td><td "
       "class='n'>—</td><td>—</td><td>no networks</td>"},
      {R"({"role": "gpu", "overall": {"tops": 3.456, "complete": false, "missing": ["a", "b"], "stable": true}})",
       "<td class='n strong'><span class='faint' title='partial: no passing variant for a, "
       "b'>3.46*</span></td>"},
      {R"({"role": "gpu", "overall": {"tops": 3.0, "complete": false, "missing": ["a", "b"], "stable": true}})",
       "<td>yes</td><td>partial: a, b</td>"},
      {R"({"role": "gpu", "overall": {"tops": 3.0, "complete": true, "residency_pct": 72.5}, "high_accuracy": {"tops": 2.0, "complete": true}})",
       "<td class='n strong'>3.00</td><td class='n'>2.00</td><td class='n'>72%</td>"},
      {R"({"role": "cpu", "overall": {"tops": 3.0, "complete": true, "residency_pct": 72.5}})",
       "<td class='n strong'>3.00</td><td class='n'>&mdash;</td><td class='n'>—</td>"},
      {R"({"role": "gpu", "name": "<b>", "overall": {"complete": false, "missing": ["<w>", 3]}})",
       "<td>&lt;b&gt;<div class='faint'>o:x</div></td>"},
      {R"({"role": "gpu", "overall": {"tops": 1, "complete": false, "missing": ["<w>", 3]}})",
       "title='partial: no passing variant for &lt;w&gt;, 3'>1.00*</span>"},
      {R"({"role": "gpu", "overall": {"tops": 1, "complete": false, "missing": ["<w>", 3]}})",
       "<td>partial: &lt;w&gt;, 3</td>"},
  };
  for (const auto& [score, expected] : cases) {
    const std::string html =
        targetsTable(kNoUnits, {{"scores", {{"targets", {{"o:x", Json::parse(score)}}}}}});
    // The score is printed with the page on failure, since the cases share this one check.
    EXPECT_TRUE(has(html, expected)) << score << "\n" << html;
  }
}

// The mark depends on the target id, as the score here holds nothing but a role. The row appears
// even though no peak was measured.
TEST(EnginesTable, ALocalOnlyEngineIsMarked) {
  const std::string html =
      targetsTable(kNoUnits, withTargets(R"({"onnxruntime:trt-rtx-gpu": {"role": "gpu"}})"));
  EXPECT_TRUE(
      has(html,
          "<div class='faint'>onnxruntime:trt-rtx-gpu</div><div class='bad'>TensorRT for RTX: "
          "local only (NVIDIA licence)</div>"))
      << html;
}

// Text in place of a number stops the report with TypeError, for the peak and for the overall
// score alike. A null is different: the cell cases above expect a dash for it.
TEST(EnginesTable, NumbersScoringAlwaysWritesMustBeNumbers) {
  EXPECT_THROW(targetsTable(kNoUnits, withTargets(R"({"o:x": {"peak": {"tops": "fast"}}})")),
               TypeError);
  EXPECT_THROW(targetsTable(kNoUnits, withTargets(R"({"o:x": {"overall": {"tops": "fast"}}})")),
               TypeError);
}

// Covers both sections with one record. Names are looked up by target id in the record's target
// list, and the profile counts workloads per precision against the number listed there.
TEST(BestEngineAndProfile, RowsNameEnginesAndCountTheGates) {
  const Json record = {
      {"targets", Json::parse(R"([{"id": "o:npu", "name": "Ryzen AI"}, {"id": "o:gpu"}])")},
      {"scores", Json::parse(R"({
        "best_engine": {"resnet": {"role": "npu", "target": "o:npu", "precision": "int8", "tops": 5.5},
                        "bert": {"role": "gpu", "target": "o:other", "precision": "fp16"}},
        "targets": {"o:npu": {"role": "npu", "profile": {
            "fp16": {"workloads": {"a": {"eligible": true, "gate_pass_strict": true}}, "speedup_vs_fp16": 1.0},
            "int8": {"workloads": {"a": {"eligible": true, "gate_pass_strict": false}, "b": {"eligible": false}},
                     "speedup_vs_fp16": 1.8},
            "int4": {"workloads": {}, "speedup_vs_fp16": null}}}}})")}};
  const std::string html = bestEngineAndProfile(kNoUnits, record);
  EXPECT_TRUE(
      has(html,
          "<tr><td>resnet</td><td><span class='chip'><i class='dot r-npu'></i>NPU</span></td>"
          "<td>Ryzen AI</td><td>int8</td><td class='n'>5.50</td></tr>"))
      << html;
  // This target is not in the record's list, so its id stands in for the name. Its missing "tops"
  // becomes a dash and does not throw.
  EXPECT_TRUE(has(html, "<td>o:other</td><td>fp16</td><td class='n'>—</td></tr>"));
  // The speedup column compares with fp16, so the fp16 row shows a dash although the record holds
  // 1.0.
  EXPECT_TRUE(has(html,
                  "<td>Ryzen AI</td><td>fp16</td><td class='n'>1/1</td><td class='n'>1/1</td><td "
                  "class='n'>—</td>"));
  // Of the two int8 workloads only "a" is eligible, giving 1/2, and its strict gate is false,
  // giving 0/2. "b" has no strict value at all and still counts in the total.
  EXPECT_TRUE(has(
      html,
      "<td>int8</td><td class='n'>1/2</td><td class='n'>0/2</td><td class='n'>1.80&times;</td>"));
  // A precision without workloads keeps its row as 0/0, and the null speedup becomes a dash.
  EXPECT_TRUE(
      has(html, "<td>int4</td><td class='n'>0/0</td><td class='n'>0/0</td><td class='n'>—</td>"));
  EXPECT_EQ(bestEngineAndProfile(kNoUnits, Json::object()), "");
}

}  // namespace
}  // namespace zentrik::report
