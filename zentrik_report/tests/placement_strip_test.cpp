// The placement strip and the Agreement cell of a measured entry.
#include "placement_strip.h"

#include <limits>

#include <gtest/gtest.h>

#include "base/errors.h"

namespace zentrik::report {
namespace {

// Checks the two pieces of a measured entry's row that are built from its stats: placementStrip
// draws where the operations ran, and fidelityCell picks one accuracy metric and its tooltip. Both
// take parsed JSON and return HTML, so the tests are mostly tables of a fragment and its expected
// text. Strip cases look for a substring, cell cases compare the whole text. Missing keys have
// fixed fallback texts, while a value of the wrong type throws a TypeError.
bool has(const std::string& html, const std::string& part) {
  return html.find(part) != std::string::npos;
}

TEST(PlacementStrip, SegmentsGrowWithTheirShareAndShowTheTrueFraction) {
  // Shares are relative and are divided by their sum: 3 of 4 gives 0.7500 and 1 of 4 gives 0.2500.
  // A share of 0 still grows by 0.0040, so the segment stays visible, while its title tells the
  // true 0.0%.
  const std::string strip = placementStrip(Json::parse(R"({"segments": [
      {"dev": "NPU", "count": 30, "share": 3}, {"dev": "CPU", "count": 2, "share": 1},
      {"dev": "NPU", "count": 1, "share": 0}]})"));
  EXPECT_NE(
      strip.find("<i class='seg r-npu' style='flex-grow:0.7500' title='NPU: 30 ops, 75.0%'></i>"
                 "<i class='seg r-cpu' style='flex-grow:0.2500' title='CPU: 2 ops, 25.0%'></i>"
                 "<i class='seg r-npu' style='flex-grow:0.0040' title='NPU: 1 ops, 0.0%'></i>"),
      std::string::npos)
      << strip;
}

TEST(PlacementStrip, FragmentsShowAsTheirFixedTexts) {
  // A missing dev takes the CPU class with an empty label, a missing count prints None, and a
  // missing accel_pct prints a dash. If all shares are zero or negative, the segments get the
  // 0.0040 minimum. 62.5 shows as 62%. Known sources are spelled out and others shown as they are.
  // A fallback may be an object or a plain string, and its cost appears just when given. The last
  // case puts markup into every text field.
  const std::pair<const char*, const char*> cases[] = {
      {R"({"segments": [{"count": 4, "share": 1}]})",
       "<i class='seg r-cpu' style='flex-grow:1.0000' title=': 4 ops, 100.0%'>"},
      {R"({"segments": [{"dev": "GPU", "share": 0}, {"dev": "CPU"}]})",
       "flex-grow:0.0040' title='GPU: None ops, 0.0%'></i><i class='seg r-cpu' "
       "style='flex-grow:0.0040'"},
      {R"({"segments": [{"dev": "GPU", "share": -2}]})", "flex-grow:0.0040"},
      {R"({"segments": [{"dev": "GPU", "share": 1}]})",
       "<div class='faint small'>—% on accelerator &middot; 0 device handoffs &middot; </div>"},
      {R"({"segments": [{"dev": "GPU", "share": 1}], "accel_pct": 62.5, "sync_count": 3, "source": "ort-profile"})",
       "62% on accelerator &middot; 3 device handoffs &middot; ONNX Runtime profiler (measured "
       "time)</div>"},
      {R"({"segments": [{"share": 1}], "source": "my-own-method"})",
       "&middot; my-own-method</div>"},
      {R"({"segments": [{"share": 1}], "source": "coreml-compute-plan"})",
       "Core ML compute plan (estimated cost)"},
      {R"({"segments": [{"share": 1}], "fallback_top": [{"op": "Relu", "count": 3}]})",
       "<br>Fell back to CPU: Relu &times;3</div>"},
      {R"({"segments": [{"share": 1}], "fallback_top": [{"op": "Relu", "count": 3, "cost_pct": 12.34}, {"op": "Pad", "count": 1}]})",
       "<br>Fell back to CPU: Relu &times;3 (12.3%), Pad &times;1</div>"},
      {R"({"segments": [{"share": 1}], "fallback_top": ["cublasLtMatmul"]})",
       "Fell back to CPU: cublasLtMatmul</div>"},
      {R"({"segments": [{"dev": "<x y='1'>", "count": "<c>", "share": 1}], "sync_count": "<s>", "source": "<q>",
           "fallback_top": [{"op": "<o>", "count": "<n>"}]})",
       "<i class='seg r-&lt;x y=&#x27;1&#x27;&gt;' style='flex-grow:1.0000' title='&lt;x "
       "y=&#x27;1&#x27;&gt;: &lt;c&gt; ops, 100.0%'></i></div>"
       "<div class='faint small'>—% on accelerator &middot; &lt;s&gt; device handoffs &middot; "
       "&lt;q&gt;<br>Fell back to CPU: &lt;o&gt; &times;&lt;n&gt;</div>"},
  };
  for (const auto& [placement, expected] : cases) {
    const std::string strip = placementStrip(Json::parse(placement));
    EXPECT_TRUE(has(strip, expected)) << placement << "\n" << strip;
  }
}

TEST(PlacementStrip, NoSegmentsNoStripAndNonFiniteSharesCountAsZero) {
  EXPECT_EQ(placementStrip(Json::object()), "");
  EXPECT_EQ(placementStrip(Json::parse(R"({"segments": []})")), "");
  // Segments that are an object and not an array count as no segments.
  EXPECT_EQ(placementStrip(Json::parse(R"({"segments": {"dev": "GPU"}})")), "");
  Json placement = Json::parse(R"({"segments": [{"dev": "GPU", "share": 1}, {"dev": "CPU"}]})");
  // JSON text cannot express infinity, so it is set after parsing. Counted as zero, it leaves the
  // sum at 1 and the GPU at 100.0%; taken into the sum, it would turn the fractions into nan.
  placement["segments"][1]["share"] = std::numeric_limits<double>::infinity();
  const std::string strip = placementStrip(placement);
  EXPECT_TRUE(has(strip, "flex-grow:1.0000' title='GPU: None ops, 100.0%'")) << strip;
  EXPECT_FALSE(has(strip, "nan")) << strip;
  EXPECT_FALSE(has(strip, "inf")) << strip;
  // A share that is text is an error, unlike one that is missing or not finite.
  EXPECT_THROW(placementStrip(Json::parse(R"({"segments": [{"share": "big"}]})")), TypeError);
}

TEST(FidelityCell, TheFirstMetricThatAppliesWithItsTooltip) {
  // The format follows the metric: argmax_agree becomes a percentage, a token cosine reads cos,
  // and another task name is printed after its value. Missing companions get defaults: 0/0 flips,
  // a p10 of 0.0000, n=None, a dash for the SNR. The tooltip gives n and the binding bound for an
  // eval block, otherwise the SNR. An eval block without a known metric shows a dash.
  const std::pair<const char*, const char*> cases[] = {
      {R"({"eval": {"mean_kl": 0.01234, "flips": 2, "n_decisive": 400, "n": 500}})",
       "<span title='n=500'>KL 0.0123 · 2/400 flips</span>"},
      {R"({"eval": {"mean_kl": 0.5, "n": 8}, "gate_margin": {"bound": "mean_kl", "slack": 0.25}})",
       "<span title='n=8 · binding bound mean_kl slack 0.25'>KL 0.5000 · 0/0 flips</span>"},
      {R"({"eval": {"miou": 0.81234}})", "<span title='n=None'>mIoU 0.812</span>"},
      {R"({"eval": {"token_cosine": 0.99991, "n": 3}})", "<span title='n=3'>tok cos 0.9999</span>"},
      {R"({"eval": {"mean_cosine": 0.95, "n": 3}})",
       "<span title='n=3'>cos 0.9500 (p10 0.0000)</span>"},
      {R"({"eval": {"mean_cosine": 0.95, "p10_cosine": 0.9, "n": 3}})",
       "<span title='n=3'>cos 0.9500 (p10 0.9000)</span>"},
      {R"({"eval": {"n": 3}})", "<span title='n=3'>—</span>"},
      {R"({"fidelity_task": ["argmax_agree", 0.987], "fidelity_db": 35.26})",
       "<span title='SNR 35.3 dB'>98.7% match</span>"},
      {R"({"fidelity_task": ["token_cosine", 0.99991]})",
       "<span title='SNR — dB'>0.9999 cos</span>"},
      {R"({"fidelity_task": ["top5", 0.5]})", "<span title='SNR — dB'>0.5000 top5</span>"},
      {R"({"fidelity_cos": 0.998765})", "<span title='SNR — dB'>0.9988 cos</span>"},
      {R"({})", "<span title='SNR — dB'>—</span>"},
      {R"({"fidelity_task": ["<i>", 0.5]})", "<span title='SNR — dB'>0.5000 &lt;i&gt;</span>"},
  };
  for (const auto& [stats, expected] : cases)
    EXPECT_EQ(fidelityCell(Json::parse(stats)), expected) << stats;
}

TEST(FidelityCell, AMetricThatMustBeANumberStopsTheRender) {
  // A metric that is present but null or text throws; a missing one merely does not apply. A
  // fidelity_task must be a pair, so a bare string or a name without its value throws too.
  for (const char* stats :
       {R"({"eval": {"mean_kl": "x"}})", R"({"eval": {"miou": null}})",
        R"({"fidelity_task": ["argmax_agree", "x"]})", R"({"fidelity_task": "argmax"})",
        R"({"fidelity_task": ["argmax_agree"]})"})
    EXPECT_THROW(fidelityCell(Json::parse(stats)), TypeError) << stats;
}

}  // namespace
}  // namespace zentrik::report
