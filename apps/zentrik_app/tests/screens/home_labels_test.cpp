// The home blocks' pure layout and label functions as tables: role chips, the status card's
// columns and target names, the run button's label through a run, the progress fill, the
// window title, the progress label and the score counting up.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "manual_ticker.h"
#include "screens/home/home_texts.h"
#include "screens/home/pill_button.h"
#include "screens/home/progress_block.h"
#include "screens/home/role_chips.h"
#include "screens/home/status_card.h"
#include "screens/motion/motion.h"
#include "screens/theme/text_fit.h"
#include "screens/theme/type.h"

namespace zentrik {
namespace {

// The first field is the id that chip rows are compared by and the last is the label the
// accessible text speaks. The graphics card has an id of its own, so it can stand beside kGpu.
const Unit kCpu{"cpu", "cpu", "", "CPU"};
const Unit kGpu{"gpu", "gpu", "", "GPU"};
const Unit kNpu{"npu", "npu", "", "NPU"};
const Unit kCard{"gpu0", "dgpu", "RTX 4090", "dGPU"};

// Each row is laid out in 312 pixels. Three chips take 3 × 94 + 2 × 12 = 306 and leave 3 on each
// side; four take 4 × 70 + 3 × 8 = 304 and leave 4.
TEST(RoleChipsTest, RowsOfChips) {
  struct Case {
    const char* name;
    std::vector<Unit> units;
    double gap;
    double chipWidth;
    double firstX;
    std::vector<std::string> labels;  // "" for the NO NPU chip
  };
  const Case cases[] = {
      {"three units: 94 wide, 12 apart, 3 to spare each side",
       {kCpu, kGpu, kNpu},
       12,
       94,
       3,
       {"cpu", "gpu", "npu"}},
      {"no NPU: a third chip saying so", {kCpu, kGpu}, 12, 94, 3, {"cpu", "gpu", ""}},
      {"four units: 8 apart", {kCpu, kGpu, kNpu, kCard}, 8, 70, 4, {"cpu", "gpu", "npu", "gpu0"}},
      {"one CPU and the NO NPU chip", {kCpu}, 12, 147, 3, {"cpu", ""}},
      {"no units: no chips", {}, 0, 0, 0, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ChipRow row = chipRow(c.units, 312);
    std::vector<std::string> labels;
    // The chip that stands for the absent NPU carries no unit, so it is recorded as an empty
    // label.
    for (const ChipSlot& chip : row.chips) labels.push_back(chip.unit ? chip.unit->id : "");
    EXPECT_EQ(labels, c.labels);
    // An empty row has no front() to read. Every other row here has at least two chips, since a
    // lone CPU is joined by the NO NPU chip, so chips[1] below exists.
    if (row.chips.empty()) continue;
    EXPECT_DOUBLE_EQ(row.gap, c.gap);
    EXPECT_DOUBLE_EQ(row.chipWidth, c.chipWidth);
    EXPECT_DOUBLE_EQ(row.chips.front().x, c.firstX);
    EXPECT_DOUBLE_EQ(row.chips[1].x, c.firstX + c.chipWidth + c.gap);
    // The row is centred.
    const ChipSlot& last = row.chips.back();
    // With three chips the last starts at 3 + 2 × 106 = 215 and ends at 309, leaving the same 3
    // pixels as on the left.
    EXPECT_NEAR(312 - (last.x + row.chipWidth), row.chips.front().x, 1e-9);
  }
  EXPECT_EQ(chipsAccessibleLabel({kCpu, kGpu}, std::string("gpu")), "GPU active");
  EXPECT_EQ(chipsAccessibleLabel({kCpu, kGpu}, std::nullopt), "No unit active");
  // An active id that belongs to none of the given units counts as no active unit.
  EXPECT_EQ(chipsAccessibleLabel({kCpu, kGpu}, std::string("npu")), "No unit active");
  EXPECT_EQ(chipsAccessibleLabel({}, std::nullopt), "No unit active");
}

TEST(StatusCardTest, ColumnsAndTargetNames) {
  // Both widths leave 43 pixels outside the two columns: 312 − 269 and 400 − 357. The second
  // column at 312 is the 109 that names are fitted to below.
  EXPECT_EQ(cardColumns(312), std::make_pair(160, 109));
  EXPECT_EQ(cardColumns(400), std::make_pair(213, 144));

  const QFont& value = ZkType::value();
  // A short name fits whole; a bracketed note is never shown.
  EXPECT_EQ(fitTargetName("AMD Ryzen 9 (16 cores)", value, 109), "AMD Ryzen 9");
  // A name whose full form does not fit shows its model without the vendor.
  const std::string longName = "Intel Core Ultra 7 155H (22 threads)";
  // Text widths depend on the font, so this first makes sure that the full name is too wide;
  // otherwise the shortening below would not be exercised.
  ASSERT_GT(textWidth("Intel Core Ultra 7 155H", value), 109);
  const QString model = fitTargetName(longName, value, 109);
  EXPECT_TRUE(model.startsWith("Core Ultra")) << model.toStdString();
  EXPECT_LE(textWidth(model, value), 109);
  // Narrower still, the model is ellipsized.
  const QString cut = fitTargetName(longName, value, 60);
  EXPECT_TRUE(cut.endsWith(QChar(0x2026))) << cut.toStdString();
  // Starting with the model shows that the vendor is dropped before anything is cut from the end.
  EXPECT_TRUE(cut.startsWith("Core")) << cut.toStdString();
  // A name without a known vendor is ellipsized as it is.
  EXPECT_TRUE(fitTargetName("Unheard-of Accelerator Model X", value, 109).startsWith("Unheard"));
}

class PillLabelTest : public ::testing::Test {
 protected:
  PillLabelTest() : motion(tickers.factory(), palette(), 34, seededRandom(3)) {}
  // Sets the motion's clock directly instead of advancing a ticker, so a test can ask for the
  // label at any moment. The clock stays there for whatever the test does next.
  PillLabel at(double now, bool armedByKey = false) {
    motion.now = now;
    return pillLabel(palette(), motion, armedByKey);
  }
  // Must be declared before motion, whose constructor takes the factory from it.
  testing::ManualTickers tickers;
  Motion motion;
};

TEST_F(PillLabelTest, ThroughARun) {
  const Palette& p = palette();
  EXPECT_EQ(at(0), (PillLabel{"Run Benchmark", 0xFFFFFFFF}));

  motion.running = true;
  motion.armedUntil = 12.5;
  EXPECT_EQ(at(10), (PillLabel{"Click again to stop", p.text}));
  EXPECT_EQ(at(10, true), (PillLabel{"Esc again to stop", p.text}));
  // The arm ends at armedUntil itself: at exactly 12.5 the label is already back to the plain stop
  // text.
  EXPECT_EQ(at(12.5), (PillLabel{"Stop Benchmark", p.text}));
  // The lapsed arm's flash colours the label while it runs.
  motion.flash("btntext", p.text, p.muted, 0.6);
  EXPECT_EQ(at(12.5), (PillLabel{"Stop Benchmark", p.text}));
  // 13.1 is 12.5 plus the flash's 0.6 s, so the colour has arrived at its end value.
  EXPECT_EQ(at(13.1).color, p.muted);

  motion.stopping = true;
  motion.stopAt = 20;
  // Forcing falls at 20 + 15 = 35, and the countdown shows what is left until then, so 23 gives
  // 12. The dots follow the clock at 2.4 steps a second: 20.84 × 2.4 = 50.016, and 50 % 3 = 2
  // means three dots.
  motion.stopForceSeconds = 15;
  struct Case {
    double now;
    std::string text;
  };
  const Case cases[] = {
      {20, "Stopping."},
      {20.42, "Stopping.."},  // floor(49.008) % 3 = 1
      {20.84, "Stopping..."},
      {21.25, "Stopping."},  // floor(51) % 3 = 0
      {22, "Stopping.."},    // 2 s after the request: still the dots
      {23, "Stopping\u2026 (forcing in 12 s)"},
      {23.5, "Stopping\u2026 (forcing in 12 s)"},  // 11.5 rounded up
      {34.2, "Stopping\u2026 (forcing in 1 s)"},
      {35, "Stopping\u2026 (forcing in 0 s)"},
      {36, "Stopping\u2026 (forcing in 0 s)"},  // 16 s after: never below 0
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.now);
    EXPECT_EQ(at(c.now), (PillLabel{c.text, p.text}));
  }
  // Stopping without a known request time shows the dots.
  motion.stopAt.reset();
  // Only the start is compared, so the number of dots does not matter. The countdown cannot pass,
  // because it has the single ellipsis character where this expects a full stop.
  EXPECT_EQ(at(40).text.rfind("Stopping.", 0), 0u);
}

TEST(ProgressBlockTest, FillRadiusAndValue) {
  struct Case {
    double percent;
    std::optional<double> fill;
  };
  // The fill is the percentage of 312 pixels, and one too thin to draw is no fill at all: 0.3
  // gives 0.936 and nothing, 0.4 gives 1.248 and a bar.
  const Case cases[] = {
      {0, std::nullopt}, {0.3, std::nullopt},  // 0.94 pixels
      {0.4, 1.248},      {50, 156},           {100, 312},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.percent);
    const auto fill = progressFill(c.percent, 312);
    // Stops the test on a mismatch, because the comparison below dereferences both optionals after
    // testing only one.
    ASSERT_EQ(fill.has_value(), c.fill.has_value());
    if (fill) {
      EXPECT_NEAR(*fill, *c.fill, 1e-9);
    }
  }
  // The radius is half the width but at most 3, so a narrow fill keeps round ends.
  EXPECT_DOUBLE_EQ(pillRadius(4), 2);
  EXPECT_DOUBLE_EQ(pillRadius(6), 3);
  EXPECT_DOUBLE_EQ(pillRadius(312), 3);
  // The value text rounds to the nearest percent, unlike the window title and the progress label,
  // which cut the fraction off.
  EXPECT_EQ(progressValueText(49.5), "50%");
  EXPECT_EQ(progressValueText(49.4), "49%");
  EXPECT_EQ(progressValueText(0), "0%");
}

TEST(HomeTextsTest, WindowTitles) {
  struct Case {
    bool partial;
    bool running;
    std::optional<double> score;
    double progress;
    std::string title;
  };
  // The percentage is cut, not rounded, so 99.99 still reads 99% during a run. The partial note
  // goes with a score; without one the title is the bare name.
  const Case cases[] = {
      {false, true, std::nullopt, 41.7, "Zentrik \u2014 41%"},
      {false, true, 12.34, 99.99, "Zentrik \u2014 99%"},  // a run in progress shows no score
      {true, false, 12.34, 100, "Zentrik \u2014 12.3 TOPS (partial)"},
      {false, false, 12.34, 100, "Zentrik \u2014 12.3 TOPS"},
      {false, false, std::nullopt, 0, "Zentrik"},
      {true, false, std::nullopt, 37, "Zentrik"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(windowTitle(c.partial, c.running, c.score, c.progress), c.title);
}

TEST(HomeTextsTest, ProgressLabels) {
  HomeState s;
  s.readyText = "Ready  \u00b7  2 workloads";
  struct Case {
    const char* name;
    RunPhase phase;
    std::optional<double> runStart;
    double now;
    double progress;
    std::optional<std::string> progressText;
    std::string label;
  };
  // Elapsed time is now minus the start in whole seconds: 72.9 − 10 = 62.9 reads 01:02, and 3725 s
  // reads 62:05 because there is no hours field. A finished run uses its stored text even though a
  // start time is given.
  const Case cases[] = {
      {"idle: the ready text", RunPhase::idle, std::nullopt, 5, 0, std::nullopt,
       "Ready  \u00b7  2 workloads"},
      {"a run: percent and elapsed time", RunPhase::running, 10, 72.9, 41.7, std::nullopt,
       "41%  \u00b7  01:02"},
      {"past an hour the minutes grow", RunPhase::running, 0, 3725, 99.9, std::nullopt,
       "99%  \u00b7  62:05"},
      {"stopping counts too", RunPhase::stopping, 0, 9.99, 3, std::nullopt, "3%  \u00b7  00:09"},
      {"a clock before the start reads 00:00", RunPhase::running, 10, 9, 0, std::nullopt,
       "0%  \u00b7  00:00"},
      {"a run without a start time: the texts", RunPhase::running, std::nullopt, 9, 5,
       std::string("Starting"), "Starting"},
      {"after a run: its progress text", RunPhase::complete, 0, 90, 100,
       std::string("Complete  \u00b7  01:30"), "Complete  \u00b7  01:30"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The state is shared by all cases, so each one overwrites the text the previous one left.
    s.progressText = c.progressText;
    EXPECT_EQ(progressLabelText(s, c.phase, c.runStart, c.now, c.progress), c.label);
  }
}

TEST(HomeTextsTest, CountUp) {
  const CountUpBeat beat{12.0, {"line"}, "12.0 TOPS", true, false};
  CountUpBeat partial = beat;
  partial.partial = true;
  // Starts at 2.0, lasts 1.1 s and ends on 12.0, so 2.55 is halfway and 3.1 the end. Cubic
  // ease-out at one half is 1 − 0.5³ = 0.875, and 0.875 × 12 = 10.5.
  const std::optional<CountUp> countUp = CountUp{2.0, 1.1, 12.0};
  EXPECT_EQ(countUpTexts(countUp, beat, 2.0), (CountUpTexts{"Zentrik  0.0 TOPS", "0.0 TOPS"}));
  // Halfway the value has eased to 87.5 %.
  EXPECT_EQ(countUpTexts(countUp, beat, 2.55), (CountUpTexts{"Zentrik  10.5 TOPS", "10.5 TOPS"}));
  // The partial note is added to the first text only; the second stays the bare score.
  EXPECT_EQ(countUpTexts(countUp, partial, 3.1),
            (CountUpTexts{"Zentrik  12.0 TOPS  partial", "12.0 TOPS"}));
  // Both the count-up and its beat are needed; with either missing there are no texts.
  EXPECT_EQ(countUpTexts(std::nullopt, beat, 2.5), std::nullopt);
  EXPECT_EQ(countUpTexts(countUp, std::nullopt, 2.5), std::nullopt);
}

}  // namespace
}  // namespace zentrik
