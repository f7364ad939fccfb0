// The texts a run puts on the home screen: the title and telemetry parts of a landed entry, the
// headline and settled score line of a finished run, the multi-card note and the elapsed time.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "run_maps.h"
#include "state/home/entry_texts.h"
#include "state/run/run_outcome.h"

namespace zentrik {
namespace {

using testing::entryMap;

// An entry with `changes` merged over a measured NPU entry.
Json npuEntry(const Json& changes) {
  // The merge replaces whole top-level values: a case that gives `stats` gets exactly those stats
  // and none of the figures the base entry may have. That is why tops alone yields one part and no
  // latency.
  Json entry = entryMap("mobilenet_v3", "onnxruntime:qnn-npu", "npu", 1.0);
  for (const auto& [key, value] : changes.items()) entry[key] = value;
  return entry;
}

// Only a `provisional` that is the boolean true selects the attempt wording; the text "yes" gets
// the final title, here with the median of 3. isLaterAttempt does not ask for `provisional`, so
// that same entry with attempt 4 is still a later attempt. A single attempt and null stats both
// leave the median out.
TEST(EntryTitle, FinalProvisionalFirstAndLaterAttempts) {
  auto attempts = [](int n) {
    Json list = Json::array();
    for (int i = 0; i < n; ++i) list.push_back(Json::object());
    return Json{{"attempts", list}};
  };
  struct Case {
    Json entry;
    std::string title;
    bool later;
  };
  const std::vector<Case> cases = {
      {Json{{"stats", attempts(5)}}, "LAST RESULT \u00b7 MEDIAN OF 5 ATTEMPTS", false},
      {Json{{"stats", attempts(1)}}, "LAST RESULT", false},
      {Json{{"stats", nullptr}}, "LAST RESULT", false},
      {Json{{"provisional", true}, {"attempt", 3}, {"attempts_planned", 5}, {"stats", attempts(1)}},
       "LAST RESULT \u00b7 ATTEMPT 3 OF 5", true},
      {Json{{"provisional", true}, {"attempt", 1}, {"attempts_planned", 5}},
       "LAST RESULT \u00b7 ATTEMPT 1, MORE TO COME", false},
      // A real attempt number is no later attempt.
      {Json{{"provisional", true}, {"attempt", 2.0}}, "LAST RESULT \u00b7 ATTEMPT 1, MORE TO COME",
       false},
      {Json{{"provisional", "yes"}, {"attempt", 4}, {"stats", attempts(3)}},
       "LAST RESULT \u00b7 MEDIAN OF 3 ATTEMPTS", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(entryTitle(c.entry), c.title) << c.entry;
    EXPECT_EQ(isLaterAttempt(c.entry), c.later) << c.entry;
  }
}

TEST(EntryParts, EachFigureInItsOrderAndForm) {
  struct Case {
    const char* name;
    Json entry;
    std::vector<std::string> parts;
  };
  // The number of decimals is chosen from the raw latency, before rounding: 9.999 is below 10,
  // takes two decimals and reads "10.00 ms", while 10.0 takes one. A share of 96.5 reads 96%, not
  // 97%. A task figure named argmax_agree is shown as a percentage (0.987 gives 98.7%), one of
  // another name as a cosine, and a name without its number falls back to `fidelity_cos`.
  const std::vector<Case> cases = {
      {"latency under 10 ms: two decimals",
       npuEntry({{"stats", {{"tops", 1.234}, {"median_ms", 9.999}}}}),
       {"1.23 TOPS", "10.00 ms"}},
      {"latency of 10 ms: one decimal",
       npuEntry({{"stats", {{"tops", 2.0}, {"median_ms", 10.0}}}}),
       {"2.00 TOPS", "10.0 ms"}},
      {"the accelerator share of an NPU entry",
       npuEntry({{"stats", {{"tops", 2.0}, {"placement", {{"accel_pct", 96.5}}}}}}),
       {"2.00 TOPS", "96% on NPU"}},
      {"a CPU entry never shows a share",
       npuEntry(
           {{"role", "cpu"}, {"stats", {{"tops", 2.0}, {"placement", {{"accel_pct", 99.0}}}}}}),
       {"2.00 TOPS"}},
      {"a failed gate", npuEntry({{"stats", {{"gate_pass", false}}}}), {"accuracy FAIL"}},
      {"one crashed attempt",
       npuEntry({{"stats", {{"tops", 1.0}}}, {"crashed_attempts", {{{"attempt", 2}}}}}),
       {"1.00 TOPS", "attempt 2 crashed"}},
      {"three crashed attempts",
       npuEntry({{"stats", {{"tops", 1.0}}},
                 {"crashed_attempts", {{{"attempt", 1}}, {{"attempt", 2}}, {{"attempt", 4}}}}}),
       {"1.00 TOPS", "3 attempts crashed"}},
      {"an argmax agreement",
       npuEntry({{"stats", {{"fidelity_task", {"argmax_agree", 0.987}}, {"fidelity_cos", 0.5}}}}),
       {"98.7% match"}},
      {"another task's figure as a cosine",
       npuEntry({{"stats", {{"fidelity_task", {"token_cosine", 0.99931}}}}}),
       {"cos 0.999"}},
      {"the plain cosine without a task figure",
       npuEntry({{"stats", {{"fidelity_task", {"argmax_agree"}}, {"fidelity_cos", 0.98765}}}}),
       {"cos 0.988"}},
      {"figures that are no finite numbers are left out",
       npuEntry({{"stats",
                  {{"tops", "3"}, {"median_ms", nullptr}, {"placement", {{"accel_pct", true}}}}}}),
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The label "NPU" is passed for the CPU entry too, so it is the entry's role that keeps the
    // share out there, not the label.
    EXPECT_EQ(entryParts(c.entry, "NPU"), c.parts);
  }
}

TEST(EntryName, TheRowLabelThePeakNameOrTheWorkloadItself) {
  // A peak entry builds its name from its own workload: "peak_int8" becomes "Peak int8", and with
  // no workload the prefix keeps its trailing space. Other entries take the label of the row with
  // their id, then the id itself, then "?".
  const std::vector<ChartRow> rows = {{"peak", "Peak (matrix)"}, {"mobilenet_v3", "MobileNet v3"}};
  EXPECT_EQ(entryName(Json{{"workload", "mobilenet_v3"}}, rows), "MobileNet v3");
  EXPECT_EQ(entryName(Json{{"workload", "yolo"}}, rows), "yolo");
  EXPECT_EQ(entryName(Json::object(), rows), "?");
  EXPECT_EQ(entryName(Json{{"workload", "peak_int8"}, {"kind", "peak"}}, rows), "Peak int8");
  EXPECT_EQ(entryName(Json{{"kind", "peak"}}, rows), "Peak ");
}

// A record scored on the CPU at `tops`.
Json scoredRecord(const Json& main, bool comparable = true) {
  // `main` becomes the whole `scores.zentrik` map, so role, precision and target are there only if
  // the caller gives them.
  return Json{{"comparable", comparable}, {"scores", {{"zentrik", main}}}};
}

TEST(Headline, TheScoreAndWhatItRanOnOrWhyThereIsNone) {
  // Both cards have the same kind and model and differ only in their ids, so a label without a
  // number could not tell them apart. The score's target is the second in this list, hence "dGPU
  // 2".
  const Json devices = Json::array(
      {Json{{"id", "onnxruntime:cuda-gpu-0"},
            {"role", "gpu"},
            {"device", {{"kind", "dgpu"}, {"model", "NVIDIA GeForce RTX 4090"}, {"id", "nv#0"}}}},
       Json{{"id", "onnxruntime:cuda-gpu-1"},
            {"role", "gpu"},
            {"device", {{"kind", "dgpu"}, {"model", "NVIDIA GeForce RTX 4090"}, {"id", "nv#1"}}}}});
  Json onCard = scoredRecord({{"tops", 55.0},
                              {"target", "onnxruntime:cuda-gpu-1"},
                              {"role", "gpu"},
                              {"precision", "fp16"},
                              {"tier", "large"},
                              {"stable", false}});
  // The card list belongs at the top of the record, beside `scores`; the `targets` inside `scores`
  // in the cases below is another map, from target id to results.
  onCard["targets"] = devices;
  struct Case {
    const char* name;
    Json record;
    bool comparable;
    bool partial;
    std::optional<std::string> note;
    std::optional<double> tops;
    std::optional<std::string> line;
  };
  // A missing role reads "?" and a missing precision leaves the blank after it. Without a score
  // the headline is partial and the note tells two causes apart: a peak map whose tops is null had
  // no verified math, while a null peak, or no scores at all, means that the peak test did not
  // run. A target that is text instead of a map is passed over.
  const std::vector<Case> cases = {
      {"a CPU score", scoredRecord({{"tops", 12.5}, {"role", "cpu"}, {"precision", "int8"}}), true,
       false, std::nullopt, 12.5, "CPU INT8"},
      {"a large-batch score on the second card, unstable", onCard, true, false, "unstable", 55.0,
       "dGPU 2 FP16 \u00b7 large batch"},
      {"no role, no precision, not comparable", scoredRecord({{"tops", 1.0}}, false), false, false,
       std::nullopt, 1.0, "? "},
      {"no headline, a peak without verified math",
       Json{{"scores",
             {{"zentrik", {{"tops", nullptr}}},
              {"targets", {{"a", {{"peak", {{"tops", nullptr}}}}}}}}}},
       false, true, "no peak result with verified math", std::nullopt, std::nullopt},
      {"no headline and no peak at all",
       Json{{"scores", {{"targets", {{"a", {{"peak", nullptr}}}, {"b", "odd"}}}}}}, false, true,
       "peak test did not run", std::nullopt, std::nullopt},
      {"no scores", Json::object(), false, true, "peak test did not run", std::nullopt,
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Headline h = headline(c.record);
    EXPECT_EQ(h.comparable, c.comparable);
    EXPECT_EQ(h.partial, c.partial);
    EXPECT_EQ(h.note, c.note);
    EXPECT_EQ(h.tops, c.tops);
    EXPECT_EQ(h.line, c.line);
  }
}

TEST(SettleCandidates, LongestFirstAlwaysEndingWithTheBase) {
  const std::string base = "Zentrik  55.0 TOPS  \u00b7  CPU FP32";
  struct Case {
    const char* name;
    bool best;
    std::optional<double> change;
    bool partial;
    std::optional<std::string> note;
    std::optional<std::string> line;
    double tops;
    std::vector<std::string> candidates;
  };
  // A change takes precedence over the note, so the note beside -10.0 does not appear. The short
  // form drops the decimal: "-10.0%" becomes "-10%". An empty line leaves out its separator as
  // well, and 3.25 prints as 3.2 because it lies exactly halfway and goes to the even digit.
  const std::vector<Case> cases = {
      {"a new best, 10 % up",
       true,
       10.0,
       false,
       std::nullopt,
       "CPU FP32",
       55.0,
       {base + "  \u00b7  +10.0%  \u00b7  best", base + "  \u00b7  new best",
        "Zentrik 55.0 TOPS \u00b7 best", base}},
      {"the first best without a previous run",
       true,
       std::nullopt,
       false,
       std::nullopt,
       "CPU FP32",
       55.0,
       {base + "  \u00b7  new best", "Zentrik 55.0 TOPS \u00b7 best", base}},
      {"10 % down",
       false,
       -10.0,
       false,
       "ignored when there is a change",
       "CPU FP32",
       55.0,
       {base + "  \u00b7  -10.0% vs prev", base + "  \u00b7  -10.0%",
        "Zentrik 55.0 TOPS \u00b7 -10%", base}},
      {"no change",
       false,
       0.0,
       false,
       std::nullopt,
       "CPU FP32",
       55.0,
       {base + "  \u00b7  +0.0% vs prev", base + "  \u00b7  +0.0%", "Zentrik 55.0 TOPS \u00b7 +0%",
        base}},
      {"not comparable",
       false,
       std::nullopt,
       false,
       "not comparable",
       "CPU FP32",
       55.0,
       {base + "  \u00b7  not comparable", base}},
      {"partial with an empty line",
       false,
       std::nullopt,
       true,
       std::nullopt,
       "",
       3.25,
       {"Zentrik  3.2 TOPS  partial"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(settleCandidates(c.best, c.change, c.partial, c.note, c.line, c.tops), c.candidates);
  }
}

TEST(SignedFixed, APlusForZeroAndAboveTheNumbersOwnMinusBelow) {
  // Negative zero must not show its sign, and -10.4 keeps its minus after rounding to a whole
  // number. The literal 2.675 is stored slightly below its decimal value, so two decimals give
  // 2.67.
  EXPECT_EQ(signedFixed(1, 10.0), "+10.0");
  EXPECT_EQ(signedFixed(1, 0.0), "+0.0");
  EXPECT_EQ(signedFixed(1, -0.0), "+0.0");
  EXPECT_EQ(signedFixed(0, -10.4), "-10");
  EXPECT_EQ(signedFixed(2, 2.675), "+2.67");
}

// Three identical cards with solo peaks `peaks`, and a box stage over them.
Json threeCards(const std::vector<double>& peaks) {
  Json targets = Json::array();
  Json scored = Json::object();
  for (size_t i = 0; i < peaks.size(); ++i) {
    // The same id stands on the card and on its solo peak, which ties the two lists together.
    const std::string id = "onnxruntime:cuda-gpu-" + std::to_string(i);
    targets.push_back({{"id", id},
                       {"role", "gpu"},
                       {"device",
                        {{"kind", "dgpu"},
                         {"model", "NVIDIA GeForce RTX 4090"},
                         {"id", "nv#" + std::to_string(i)}}}});
    scored[id] = {{"role", "gpu"}, {"peak", {{"tops", peaks[i]}}}};
  }
  // The box figures are fixed and do not follow from `peaks`, so changing a peak can alter the
  // warning about a card but not the line before it.
  return Json{{"targets", targets},
              {"scores",
               {{"targets", scored},
                {"box",
                 {{"gpu",
                   {{"tops", 240.5},
                    {"cards", 3},
                    {"model", "NVIDIA GeForce RTX 4090"},
                    {"config", "fp16"},
                    {"scaling_pct", 96}}}}}}}};
}

TEST(BoxNoteOf, TheBoxLineAndEachCardBelowNinetyPercent) {
  // With the other cards at 100, a peak of 85 is 85 % and is flagged, while exactly 90 is not: the
  // limit itself passes. The flagged card has index 2 but is counted from one, as "dGPU 3".
  const std::string line =
      "GPU total 240.5 TOPS \u00b7 3 \u00d7 RTX 4090 \u00b7 FP16 \u00b7 96 % scaling";
  EXPECT_EQ(boxNoteOf(threeCards({100, 100, 85})), line + "  \u00b7  ! dGPU 3 at 85 %");
  EXPECT_EQ(boxNoteOf(threeCards({100, 100, 90})), line);
  EXPECT_EQ(boxNoteOf(Json::object()), std::nullopt);
}

TEST(ElapsedText, MinutesAndSecondsWithLeadingZeros) {
  // Minutes are not carried into hours: 3725 s is 62 * 60 + 5. Two digits are a minimum width, so
  // 6000 minutes keep all four.
  EXPECT_EQ(elapsedText(3725), "62:05");
  EXPECT_EQ(elapsedText(0), "00:00");
  EXPECT_EQ(elapsedText(59), "00:59");
  EXPECT_EQ(elapsedText(6000 * 60 + 1), "6000:01");
}

}  // namespace
}  // namespace zentrik
