// The page frame: title, warnings, hero with its change line and tiles, and the footer's sharing
// note, over record fragments.
#include "page.h"

#include <gtest/gtest.h>

#include "base/errors.h"
#include "report.h"
#include "site.h"

namespace zentrik::report {
namespace {

// Checks the page frame by rendering small record fragments and looking for exact pieces of HTML
// in the result. The helpers below build a record and a history that are comparable by default,
// and a test then changes the one fact it is about. Most checks look for a substring, so other
// parts of the page may change freely; delta and sharingNote are compared whole. Several tests
// also assert that a text is absent, since a note shown at the wrong time is as wrong as a missing
// one.
bool has(const std::string& html, const std::string& part) {
  return html.find(part) != std::string::npos;
}

// The target stays o:gpu whatever role is passed, so a test can tell the role text and the target
// text apart in the output.
Json headline(double tops, const char* role = "gpu") {
  return {{"tops", tops},  {"role", role},        {"target", "o:gpu"},
          {"name", "RTX"}, {"precision", "fp16"}, {"workload", "gemm_8x8x2"}};
}

// The extra keys are written last and replace the defaults, which lets a test override comparable
// or add system and config. Id and version are chosen to go with historyOf: another id, the same
// version.
Json scored(Json scores, Json extra = Json::object()) {
  Json record = {
      {"id", "this-run"}, {"comparable", true}, {"score_version", "3.3"}, {"scores", scores}};
  for (const auto& [k, v] : extra.items()) record[k] = v;
  return record;
}

// Oldest run first, with ids run-0, run-1 and so on, none of them equal to this-run. The scores
// are Json and not double so that a test can pass true, 0 or a string.
Json historyOf(std::vector<Json> scores) {
  Json history = Json::array();
  int n = 0;
  for (const Json& s : scores)
    history.push_back({{"id", "run-" + std::to_string(n++)},
                       {"comparable", true},
                       {"score_version", "3.3"},
                       {"score", s}});
  return history;
}

// A default context for tests without units. Its sharedName is empty, which is why links to the
// shared report come out as href='' below.
const RenderContext kNoUnits;

// The score is null although the scores object has its zentrik and peak keys: the page then shows
// a dash and a note. Scores with no keys at all give no such note. The usable history entry proves
// that the change line needs a score of this run too.
TEST(Page, WithoutAZentrikScore) {
  const Json record = scored({{"zentrik", nullptr}, {"peak", Json::object()}});
  const std::string html = renderHtml(record, historyOf({50.0}));
  EXPECT_TRUE(has(html, "<title>Zentrik results</title>"));
  EXPECT_TRUE(
      has(html,
          "<div class='hero-num muted'>&mdash;</div><div class='hero-label'>Zentrik score</div>"
          "<div class='hero-sub'>No peak-test result with verified math in this run.</div>"));
  EXPECT_TRUE(
      has(html,
          "<b>Note</b> No engine produced a peak-test result with verified math, so this run has "
          "no Zentrik score.</div>"));
  EXPECT_FALSE(has(html, "vs previous run"));
  EXPECT_FALSE(
      has(renderHtml(scored(Json::object()), Json::array()), "so this run has no Zentrik score"));
}

TEST(Page, TheChangeAgainstTheLastComparableRun) {
  const Json record = scored({{"zentrik", headline(48.4)}});
  // The change is taken against the last usable run: (48.4 - 50) / 50 = -3.2%, where the 10.0
  // before it would give +384.0%. A trailing true or 0 is passed over and the search goes on to
  // the 50.0 before it. An equal score shows as +0.0%, with a plus sign.
  const std::pair<Json, const char*> cases[] = {
      {historyOf({10.0, 50.0}), "<br>&minus;3.2% vs previous run</div>"},
      {historyOf({50.0, true}), "<br>&minus;3.2% vs previous run</div>"},
      {historyOf({50.0, 0}), "<br>&minus;3.2% vs previous run</div>"},
      {historyOf({48.4}), "<br>+0.0% vs previous run</div>"},
      {historyOf({40.0}), "<br>+21.0% vs previous run</div>"},
  };
  for (const auto& [history, expected] : cases)
    EXPECT_TRUE(has(hero(kNoUnits, record, history), expected)) << history;
  EXPECT_EQ(delta(record, Json::array()), std::nullopt);
  // None of these can be a base: a boolean and a string are no numbers, zero cannot be divided by,
  // and a negative score is passed over as well.
  EXPECT_EQ(delta(record, historyOf({true, 0, -1.0, "50"})), std::nullopt);
  // The history may already hold the run being shown, and that run must not be compared with
  // itself.
  Json same = historyOf({50.0});
  same[0]["id"] = "this-run";
  EXPECT_EQ(delta(record, same), std::nullopt);
  Json otherVersion = historyOf({50.0});
  otherVersion[0]["score_version"] = "3.2";
  EXPECT_EQ(delta(record, otherVersion), std::nullopt);
  // Here the history is usable and the shown run is not, so the check has to cover both sides.
  Json notComparable = record;
  notComparable["comparable"] = false;
  EXPECT_EQ(delta(notComparable, historyOf({50.0})), std::nullopt);
}

TEST(Page, HeroTilesWithoutUnitsRunNpuGpuCpu) {
  // The roles stand in the order cpu, npu, gpu, so the order checked below cannot come from the
  // record. Gaps are deliberate: the headline has no name and shows its target, the GPU peak has
  // no name, delivered has no GPU, phi has no residency, and the model with 0 tokens/s must get no
  // tile.
  const Json record =
      scored(Json::parse(R"({"zentrik": {"tops": 9.0, "role": "npu", "target": "o:npu",
      "precision": "int8", "workload": "gemm_1x2x3", "tier": "large"},
      "peak": {"cpu": {"tops": 1.0, "precision": "fp32", "name": "CPU"}, "npu": {"tops": 9.0, "precision": "int8", "name": "NPU x", "stable": false},
               "gpu": {"tops": 5.0, "precision": "fp16"}},
      "delivered": {"cpu": {"tops": 0.5}, "npu": {"tops": 3.0}},
      "llm": {"llama": {"cpu": {"tokens_per_s": 12.0}, "npu": {"tokens_per_s": 1234.5, "on_accel": false, "residency_pct": 35}},
              "phi": {"npu": {"tokens_per_s": 20, "on_accel": false}},
              "none": {"npu": {"tokens_per_s": 0}}}})"));
  const std::string html = hero(kNoUnits, record, Json::array());
  EXPECT_TRUE(has(html,
                  "<div class='hero-label'>Zentrik score &middot; NPU &middot; o:npu &middot; INT8 "
                  "&middot; large batch</div>"))
      << html;
  EXPECT_TRUE(
      has(html, "Peak on the built-in matrix test (1&times;2 &middot; 3 layers), outputs checked"));
  EXPECT_TRUE(
      has(html,
          "<br>Real networks (delivered TOPS, geometric mean): NPU 3.00 &middot; CPU 0.50</div>"));
  // Positions in the page stand for the order of the tiles: the peaks as NPU, GPU, CPU, and after
  // them the delivered tiles in the same order.
  const size_t npu = html.find("NPU peak TOPS"), gpu = html.find("GPU peak TOPS"),
               cpu = html.find("CPU peak TOPS"), npuD = html.find("NPU delivered"),
               cpuD = html.find("CPU delivered");
  EXPECT_LT(npu, gpu);
  EXPECT_LT(gpu, cpu);
  EXPECT_LT(cpu, npuD);
  EXPECT_LT(npuD, cpuD);
  EXPECT_TRUE(has(
      html,
      "<div class='tile-l'>NPU peak TOPS &middot; INT8 &middot; NPU x &middot; unstable</div>"));
  // Without a name the label still ends in its separator.
  EXPECT_TRUE(has(html, "<div class='tile-l'>GPU peak TOPS &middot; FP16 &middot; </div>"));
  // 1234.5 shows as 1,234 and not 1,235. The remark about residency needs the percentage: llama
  // has on_accel false and 35, while phi has on_accel false alone and shows just its role.
  EXPECT_TRUE(has(html,
                  "<div class='tile-v'>1,234</div><div class='tile-l'>tokens/s &middot; llama "
                  "(NPU, only 35% on NPU)</div>"));
  EXPECT_TRUE(has(
      html, "<div class='tile-v'>20</div><div class='tile-l'>tokens/s &middot; phi (NPU)</div>"));
  EXPECT_FALSE(has(html, "none ("));
}

// A role without a label of its own is shown as given, but escaped. With the name erased, the
// target takes its place in the line.
TEST(Page, AHeadlineRoleOutsideTheLabelsShowsAsItsText) {
  Json z = headline(2.0, "<tpu>");
  z.erase("name");
  EXPECT_TRUE(has(hero(kNoUnits, scored({{"zentrik", z}}), Json::array()),
                  "Zentrik score &middot; &lt;tpu&gt; &middot; o:gpu &middot; FP16"));
}

TEST(Page, NotesAndTheirConditions) {
  // One condition: extra is laid over a record with empty scores, and text must or must not be in
  // the notes according to shown.
  struct Case {
    Json extra;
    std::string text;
    bool shown;
  };
  // The headline belongs to the GPU, and both peaks are unstable. The notes name the NPU peak but
  // not the GPU peak. The delivered GPU figure is unverified and unstable, which gives two
  // separate notes.
  const Json unstable = Json::parse(R"({"zentrik": {"tops": 5, "role": "gpu"},
      "peak": {"gpu": {"tops": 5, "stable": false}, "npu": {"tops": 1, "stable": false}},
      "delivered": {"gpu": {"tops": 1, "stable": false, "verified": false}}})");
  // A note needs a definite value: on_ac_power must be false, and null or a missing key stays
  // silent, as does a null comparable. Diagnostics mode takes the place of the quick-run note even
  // when quick is set too.
  const Case cases[] = {
      {{{"system", {{"on_ac_power", false}}}}, "Measured on battery power.", true},
      {{{"system", {{"on_ac_power", nullptr}}}}, "Measured on battery power.", false},
      {{{"system", Json::object()}}, "Measured on battery power.", false},
      {{{"system", {{"low_power_mode", true}}}},
       "Low Power Mode was on. Scores are not comparable with normal runs.",
       true},
      {{{"config", {{"mode", "diagnostics"}, {"quick", true}}}},
       "<b>Note</b> Diagnostics run: one attempt per engine",
       true},
      {{{"config", {{"mode", "diagnostics"}, {"quick", true}}}}, "Quick run", false},
      {{{"config", {{"quick", true}}}},
       "<b>Note</b> Quick run (short timing windows, no probes). Useful as a check, but not "
       "comparable with full runs.</div>",
       true},
      {{{"comparable", false}, {"not_comparable_because", {"quick run", "stopped"}}},
       "<b>Note</b> Not comparable with other runs: quick run; stopped. Shown, but never used for "
       "deltas",
       true},
      {{{"comparable", nullptr}}, "Not comparable", false},
      {{{"scores", unstable}}, "Some real-network results have no accuracy reference", true},
      {{{"scores", unstable}}, "GPU delivered TOPS are unstable: the repeated attempts", true},
      {{{"scores", unstable}}, "The GPU peak is unstable", false},
      {{{"scores", unstable}},
       "<b>Note</b> The NPU peak is unstable between attempts. Shown, but not ranked.</div>",
       true},
  };
  for (const Case& c : cases) {
    Json record = scored(Json::object(), c.extra);
    EXPECT_EQ(has(warnings(kNoUnits, record, std::nullopt), c.text), c.shown) << c.extra << "\n"
                                                                              << c.text;
  }
  // A headline without tops, or a created that is a number, stops the render with a TypeError
  // instead of giving a page with a gap.
  Json broken = scored({{"zentrik", {{"role", "gpu"}}}});
  EXPECT_THROW(renderHtml(broken, Json::array()), TypeError);
  EXPECT_THROW(renderHtml(scored(Json::object(), {{"created", 20260301}}), Json::array()),
               TypeError);
}

// Sixty-four hexadecimal digits. The verification code is the first twelve in capitals, in groups
// of four: 0123456789ab becomes 0123-4567-89AB.
const char* const kDigest = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// Two targets of the same local-only engine, the second with a -1 suffix, so that the tests can
// see whether the engine is named once or twice.
Json localOnlyRecord() {
  return scored(Json::object(), {{"targets", Json::parse(R"([{"id": "onnxruntime:cpu"},
      {"id": "onnxruntime:trt-rtx-gpu"}, {"id": "onnxruntime:trt-rtx-gpu-1"}])")}});
}

TEST(Page, APublicResultComesFirstAndLinksThePage) {
  const UploadState sent("sent", kDigest);
  RenderContext ctx;
  ctx.sharedName = "x.shared.html";
  const std::string html = warnings(ctx, localOnlyRecord(), sent);
  const std::string url = "https://" + siteHost() + "/verify/0123-4567-89AB";
  // starts_with and not has: the public result has to come before all other notes.
  EXPECT_TRUE(
      html.starts_with("<div class='warn' role='note'><b>Your public result:</b> <a href='" + url +
                       "'>" + siteHost() + "/verify/0123-4567-89AB</a></div>"))
      << html;
  EXPECT_TRUE(has(
      html, "The uploaded result, without TensorRT for RTX: <a href='" + url + "'>" + siteHost() +
                "/verify/0123-4567-89AB</a> (<a href='x.shared.html'>local copy</a>).</div>"));
  size_t notes = 0;
  for (size_t at = html.find("local only (NVIDIA licence)"); at != std::string::npos;
       at = html.find("local only (NVIDIA licence)", at + 1))
    ++notes;
  // Two targets match, but they are one engine and get one note.
  EXPECT_EQ(notes, 1u);
  // The machine id is shortened to its first twelve digits with a dash after the eighth, so
  // 0123456789abcdef reads 01234567-89ab.
  const std::string footer = sharingNote(Json{{"machine_id", "0123456789abcdef"}}, true, sent);
  EXPECT_EQ(
      footer,
      "<br>Results sharing is on: this run goes to the Zentrik results database under machine ID "
      "01234567-89ab. Turn it off in the app's Zentrik menu."
      "<br>Upload: sent &middot; verification code <b>0123-4567-89AB</b> (<a href='" +
          url + "'>public result</a>)");
}

TEST(Page, AQueuedUploadPointsAtTheSharedReport) {
  // A queued upload has no digest yet, so there is no code to link to, and the note points at the
  // local shared report and says when the link will come.
  const std::string html =
      warnings(kNoUnits, localOnlyRecord(), UploadState("queued", std::nullopt));
  EXPECT_TRUE(has(
      html,
      "What is uploaded, without TensorRT for RTX: <a href=''>the shared report</a> (queued: the "
      "link to the uploaded result appears once it is sent).</div>"))
      << html;
  EXPECT_TRUE(has(warnings(kNoUnits, localOnlyRecord(), std::nullopt),
                  "<a href=''>the shared report</a>.</div>"));
  // An empty record has no machine id, and the sentence then ends after the word database. A
  // rejected upload shows its state without a code.
  EXPECT_EQ(sharingNote(Json::object(), true, UploadState("rejected", std::nullopt)),
            "<br>Results sharing is on: this run goes to the Zentrik results database. Turn it off "
            "in the app's "
            "Zentrik menu.<br>Upload: rejected");
}

// The machine id and a sent upload with a digest are passed in on purpose: with sharing off,
// neither may appear. The second check sees the same sentence close the footer of a whole page.
TEST(Page, SharingOffSaysSoAndNothingMore) {
  EXPECT_EQ(sharingNote(Json{{"machine_id", "m"}}, false, UploadState("sent", kDigest)),
            "<br>Results sharing is off.");
  const std::string html =
      renderHtml(scored(Json::object()), Json::array(), {false, std::nullopt, std::nullopt});
  EXPECT_TRUE(has(html, "</a><br>Results sharing is off.</footer></main></body></html>"));
}

TEST(Page, HeaderMetaParts) {
  // The empty cpu is left out together with its separator, the model is escaped, and the time is
  // cut to the minute without its offset.
  const Json record =
      Json::parse(R"({"system": {"cpu": "", "device_model": "ThinkPad <X1>", "os": "Linux"},
      "created": "2026-03-01T14:05:09+0100", "score_version": "3.3"})");
  EXPECT_TRUE(has(renderHtml(record, Json::array()),
                  "<div class='meta'>ThinkPad &lt;X1&gt; &middot; Linux &middot; 2026-03-01 14:05 "
                  "&middot; score v3.3</div>"));
  // An empty record leaves just the version, printed as None, with no separator before it.
  EXPECT_TRUE(
      has(renderHtml(Json::object(), Json::array()), "<div class='meta'>score vNone</div>"));
}

}  // namespace
}  // namespace zentrik::report
