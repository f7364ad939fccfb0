// The home model: its first state from the history and the data folder, the plan preview, the
// status of a step, the chart's bars with their beats, and the reset at a run's start.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "beat_log.h"
#include "run_maps.h"
#include "state/home/home_model.h"
#include "test_support.h"

namespace zentrik {
namespace {

using testing::BeatLog;
using testing::cpuRecord;
using testing::historyEntry;
using testing::stepMap;
using testing::TempDir;
using testing::writeJsonFile;

// A data folder with a history the test may change; the model reads it through `history`.
class HomeModelTest : public ::testing::Test {
 protected:
  // The callback returns a copy of the history as it is at the moment of the call, so runs added
  // later are seen the next time the model asks. It holds the fixture's pointer, so a model must
  // not outlive the test.
  std::unique_ptr<HomeModel> model() {
    return std::make_unique<HomeModel>(data_.path(), [this] { return history_; });
  }
  // Adds a run whose record has a CPU bar "w" of `tops`.
  void addRun(const std::string& name, double score, double tops, bool quick = false) {
    // The record goes to its file first, and the history entry then points at it by path. Runs are
    // appended, so the last one added is the newest.
    const std::string path = data_.file(name + ".json");
    writeJsonFile(path, cpuRecord(tops));
    history_.push_back(historyEntry(path, score, quick));
  }
  // A plan of chart rows "w" and "peak" on the CPU and the NPU.
  static Json plan() {
    // Three steps make two rows: "w" with a bar for each of two processors, and the peak step,
    // whose results are posted under "peak" and not under its workload id.
    return Json::array({stepMap("w", "W net", "onnxruntime:cpu", "cpu"),
                        stepMap("w", "W net", "onnxruntime:npu", "npu"),
                        stepMap("peak_x", "Peak x", "onnxruntime:cpu", "cpu", "", "peak")});
  }

  TempDir data_;
  Json history_ = Json::array();
};

TEST_F(HomeModelTest, TheFirstStateComesFromTheHistoryAndTheDataFolder) {
  {
    // With no history and an empty folder there is no ghost and no report, but the three default
    // units are there before any plan is known.
    auto home = model();
    const HomeState& s = home->state();
    EXPECT_EQ(s.telemetry, (std::vector<std::string>{"no runs yet"}));
    EXPECT_FALSE(s.ghostShown);
    EXPECT_TRUE(s.ghost.isEmpty());
    EXPECT_EQ(s.reportPath, std::nullopt);
    EXPECT_EQ(s.readyText, "Preparing\u2026");
    EXPECT_EQ(s.lastTitle, "LAST RUN");
    EXPECT_FALSE(s.planned);
    EXPECT_EQ(s.units.size(), 3u);
  }
  // The quick run is newer and scores higher, yet the full run must win both the telemetry line
  // and the ghost.
  addRun("full", 12.25, 4.0);
  addRun("quick", 30.0, 9.0, true);
  testing::writeBytes(data_.file("latest_report.html"), "<html></html>");
  {
    auto home = model();
    const HomeState& s = home->state();
    // 12.25 is exact in binary, and a tie is rounded to the even digit, hence 12.2 and not 12.3.
    EXPECT_EQ(s.telemetry, (std::vector<std::string>{"Zentrik 12.2 TOPS  \u00b7  Mar 07"}));
    EXPECT_TRUE(s.ghostShown);
    // 4.0 comes from the full run's record; the quick run's would have given 9.0.
    EXPECT_EQ(*s.ghost.tops.find({"w", "cpu"}), 4.0);
    EXPECT_EQ(s.reportPath, data_.file("latest_report.html"));
  }
  // With no full run to prefer, the quick run is described after all, and the line says that it is
  // one.
  history_ = Json::array();
  addRun("only_quick", 30.0, 9.0, true);
  EXPECT_EQ(model()->state().telemetry,
            (std::vector<std::string>{"Zentrik 30.0 TOPS  \u00b7  quick run  \u00b7  Mar 07"}));
}

TEST_F(HomeModelTest, PreviewSetsRowsUnitsAndTheReadyText) {
  struct Case {
    const char* name;
    Json steps;
    std::optional<std::string> packNote;
    std::string ready;
    size_t rows;
    bool boxLine;
  };
  // The peak row counts as a workload in the text, so one peak and one network step read "2
  // workloads". The pack note appears only in a plan without steps. Two identical cards add their
  // count and short name, and only that case sets boxLine.
  const std::vector<Case> cases = {
      {"no steps, no pack note", Json::array(), std::nullopt,
       "Ready  \u00b7  no workload pack installed", 0, false},
      {"no steps with a pack note", Json::array(), "pack from the store",
       "Ready  \u00b7  pack from the store", 0, false},
      {"one workload", Json::array({stepMap("w", "W", "onnxruntime:cpu", "cpu")}), std::nullopt,
       "Ready  \u00b7  1 workload  \u00b7  score v3.3", 1, false},
      {"a peak row, a workload and two identical cards",
       Json::array({stepMap("peak_x", "P", "onnxruntime:cpu", "cpu", "", "peak"),
                    stepMap("w", "W", "onnxruntime:cuda-gpu-0", "gpu", "nv#0", "network",
                            "NVIDIA GeForce RTX 4090"),
                    stepMap("w", "W", "onnxruntime:cuda-gpu-1", "gpu", "nv#1", "network",
                            "NVIDIA GeForce RTX 4090")}),
       std::nullopt, "Ready  \u00b7  2 workloads  \u00b7  2 \u00d7 RTX 4090  \u00b7  score v3.3", 2,
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto home = model();
    // The watcher is added after the model is built, so it counts the changes of preview alone.
    // Exactly one means that no watcher sees the new rows while the ready text is still the old
    // one.
    int changes = 0;
    auto watch = home->watch([&](const HomeState&) { ++changes; });
    home->preview(c.steps, c.packNote);
    const HomeState& s = home->state();
    EXPECT_EQ(changes, 1) << "one state change";
    EXPECT_TRUE(s.planned);
    EXPECT_EQ(s.readyText, c.ready);
    EXPECT_EQ(s.rows.size(), c.rows);
    EXPECT_EQ(s.boxLine, c.boxLine);
  }
}

TEST_F(HomeModelTest, SetStatusFlashesTheModelOnlyWhenTheWorkloadChanges) {
  auto home = model();
  home->preview(plan(), std::nullopt);
  // The log starts listening after the preview, so it holds only beats of the status calls below.
  BeatLog beats(*home);
  home->setStatus("CPU name", "cpu", "W net");
  EXPECT_EQ(home->state().activeUnit, "cpu");
  EXPECT_EQ(home->state().processor, "CPU name");
  EXPECT_EQ(home->state().model, "W net");
  // The flash starts in the unit's colour, the same one the CPU's bursts use further down, and
  // ends in the text colour.
  EXPECT_EQ(beats.take(), (std::vector<std::string>{"flash model ff4fc3f7>fff4f5f7 1"}));

  // The workload is still "W net", so processor and unit move on while the model text stays still.
  home->setStatus("NPU name", "npu", "W net");
  EXPECT_EQ(home->state().processor, "NPU name");
  EXPECT_EQ(home->state().activeUnit, "npu");
  EXPECT_TRUE(beats.take().empty());

  // A unit of no known kind: no active unit, and the flash starts from the accent.
  home->setStatus("TPU name", "tpu", "Peak x");
  // An unknown unit clears the active one; the NPU of the call before must not stay lit.
  EXPECT_EQ(home->state().activeUnit, std::nullopt);
  EXPECT_EQ(beats.take(), (std::vector<std::string>{"flash model ff3b9bff>fff4f5f7 1"}));
}

TEST_F(HomeModelTest, ABarShowsTheBestOfItsVariantsAndBeatsOnlyWhenItRises) {
  auto home = model();
  home->preview(plan(), std::nullopt);
  BeatLog beats(*home);
  int changes = 0;
  auto watch = home->watch([&](const HomeState&) { ++changes; });
  // The model keeps a value for each variant, told apart by the last argument of postResult, and
  // the bar shows the highest of them.
  const BarKey bar{"w", "cpu"};
  // A rise gives two beats in this order: a burst in the unit's colour, then a flash of the value.
  const std::vector<std::string> rise = {"burst ff4fc3f7 9x0.55",
                                         "flash val:w:cpu ffffffff>fff4f5f7 0.8"};

  home->postResult("w", "cpu", 5.0, "fp16", "onnxruntime:cpu@a");
  EXPECT_EQ(*home->state().stats.find(bar), 5.0);
  EXPECT_EQ(beats.take(), rise);
  EXPECT_EQ(changes, 1);

  // The same value and precision again: nothing changes, no beat.
  home->postResult("w", "cpu", 5.0, "fp16", "onnxruntime:cpu@a");
  EXPECT_EQ(changes, 1);
  EXPECT_TRUE(beats.take().empty());

  // A second variant with a higher value takes over the bar. Its precision int8 is written behind
  // the number, while the fp16 value further down stands without one.
  home->postResult("w", "cpu", 7.0, "int8", "onnxruntime:cpu@b");
  EXPECT_EQ(*home->state().stats.find(bar), 7.0);
  EXPECT_EQ(home->state().valueText(bar), "7.00 int8");
  EXPECT_EQ(beats.take(), rise);

  // The 7.0 variant's later value is lower: the bar falls back to the 5.0 one, silently.
  home->postResult("w", "cpu", 4.0, "int8", "onnxruntime:cpu@b");
  // Variant b now holds 4.0 in place of its 7.0 and a still holds 5.0, so the highest is 5.0
  // again.
  EXPECT_EQ(*home->state().stats.find(bar), 5.0);
  EXPECT_EQ(home->state().valueText(bar), "5.00");
  EXPECT_TRUE(beats.take().empty());
  // The values 5.0, 7.0 and 4.0 made one change each; the repeated 5.0 made none.
  EXPECT_EQ(changes, 3);

  // Nothing for a missing value, a row the chart does not show, a unit of no known kind or a
  // value of 0.
  home->postResult("w", "cpu", std::nullopt, "fp16", "onnxruntime:cpu@c");
  home->postResult("unknown_row", "cpu", 9.0, "fp16", "onnxruntime:cpu@c");
  home->postResult("w", "tpu", 9.0, "fp16", "x:tpu@c");
  home->postResult("w", "npu", 0.0, "fp16", "onnxruntime:npu@c");
  EXPECT_EQ(changes, 3);
  // The value 0 must not even create the bar, since an entry in stats would count as a measured
  // result.
  EXPECT_FALSE(home->state().stats.contains({"w", "npu"}));
  EXPECT_TRUE(beats.take().empty());
}

TEST_F(HomeModelTest, EachRowNamesItsBestUnitTheFirstOfEqualValuesWinning) {
  auto home = model();
  home->preview(plan(), std::nullopt);
  // At 5.0 each the CPU keeps the row, as only a higher value can take it. The NPU's 6.0 then
  // does, although it comes from another variant.
  home->postResult("w", "cpu", 5.0, "fp32", "c@a");
  home->postResult("w", "npu", 5.0, "fp32", "n@a");
  EXPECT_EQ(*home->state().best.find("w"), "cpu");
  home->postResult("w", "npu", 6.0, "fp32", "n@b");
  EXPECT_EQ(*home->state().best.find("w"), "npu");
  // Each row is judged by itself: 1.0 is the best of the peak row though far below the values of
  // "w", and posting it leaves the best of "w" alone.
  home->postResult("peak", "cpu", 1.0, "fp32", "c@p");
  EXPECT_EQ(*home->state().best.find("peak"), "cpu");
  EXPECT_EQ(*home->state().best.find("w"), "npu");
}

TEST_F(HomeModelTest, ARiseAboveTheGhostBurstsHarderAndFlashesTheGhost) {
  // The ghost is read when the model is built, so the earlier run has to be in the history before
  // that.
  addRun("previous", 10.0, 4.0);
  auto home = model();
  home->preview(plan(), std::nullopt);
  BeatLog beats(*home);
  home->postResult("w", "cpu", 3.0, "fp32", "c@a");  // below the ghost's 4.0
  EXPECT_EQ(beats.take(), (std::vector<std::string>{"burst ff4fc3f7 9x0.55",
                                                    "flash val:w:cpu ffffffff>fff4f5f7 0.8"}));
  // 4.5 passes the ghost's 4.0, so the burst grows from 9 to 16 with a strength of 0.8, and a
  // third beat flashes the ghost's own value.
  home->postResult("w", "cpu", 4.5, "fp32", "c@b");  // above it
  EXPECT_EQ(beats.take(), (std::vector<std::string>{"burst ff4fc3f7 16x0.8",
                                                    "flash val:w:cpu ffffffff>fff4f5f7 0.8",
                                                    "flash ghost:w:cpu ff4fc3f7>ff7c808c 1.4"}));
  // Even a value as high as 50.0 gets the plain burst here: the earlier record has a CPU bar only,
  // so there is nothing to beat.
  home->postResult("w", "npu", 50.0, "fp32", "n@a");  // no ghost value for this bar
  EXPECT_EQ(beats.take(), (std::vector<std::string>{"burst ff69f0ae 9x0.55",
                                                    "flash val:w:npu ffffffff>fff4f5f7 0.8"}));
}

TEST_F(HomeModelTest, ResetChartClearsTheBarsAndRefreshesAShownGhost) {
  addRun("first", 10.0, 4.0);
  auto home = model();
  home->preview(plan(), std::nullopt);
  home->postResult("w", "cpu", 6.0, "fp32", "c@a");
  // This run is added while the model is alive. The ghost shows 4.0 until resetChart reads the
  // history again and takes 6.0 from the newest run.
  addRun("second", 11.0, 6.0);
  home->resetChart();
  EXPECT_TRUE(home->state().stats.empty());
  EXPECT_TRUE(home->state().prec.empty());
  EXPECT_TRUE(home->state().best.empty());
  EXPECT_EQ(*home->state().ghost.tops.find({"w", "cpu"}), 6.0);
  // The variants went too: a lower value after the reset makes a new bar.
  home->postResult("w", "cpu", 2.0, "fp32", "c@a");
  EXPECT_EQ(*home->state().stats.find({"w", "cpu"}), 2.0);

  // A model that started without a ghost keeps none for its life.
  history_ = Json::array();
  // The model is built on an empty history and the run comes after it. That fixes ghostShown at
  // false, and the reset does not turn it on although a record is now there to read.
  auto fresh = model();
  addRun("third", 12.0, 7.0);
  fresh->resetChart();
  EXPECT_TRUE(fresh->state().ghost.isEmpty());
  EXPECT_FALSE(fresh->state().ghostShown);
}

TEST_F(HomeModelTest, ShowLastRunDescribesTheHistoryOfNow) {
  auto home = model();
  // Each field gets a value that the last run's text must replace, so one that showLastRun forgets
  // would show up below.
  home->change({.lastTitle = "LAST RESULT",
                .telemetry = std::vector<std::string>{"a", "b"},
                .telemetryLoading = true,
                .telemetryColor = 0xFF00FF00u});
  home->showLastRun();
  // The history is still empty at this point. The second call below finds the added run, so the
  // text is worked out anew on each call and not kept from the model's start.
  EXPECT_EQ(home->state().telemetry, (std::vector<std::string>{"no runs yet"}));
  addRun("later", 20.0, 5.0);
  home->showLastRun();
  const HomeState& s = home->state();
  EXPECT_EQ(s.lastTitle, "LAST RUN");
  EXPECT_EQ(s.telemetry, (std::vector<std::string>{"Zentrik 20.0 TOPS  \u00b7  Mar 07"}));
  // The colour has to go back to none, or the next text would keep the green set above.
  EXPECT_EQ(s.telemetryColor, std::nullopt);
  EXPECT_FALSE(s.telemetryLoading);
}

TEST(HomeState, CopyWithKeepsAbsentFieldsClearsNoneAndSetsValues) {
  HomeState state;
  // These four fields differ from their defaults, so a field that is lost in the copy can't pass
  // for one that was kept.
  state.errorLog = "/log";
  state.reportPath = "/report";
  state.titleScore = 4.5;
  state.ghostShown = true;
  // Three cases in one call: a field left out keeps its value, kNoText and kNoNumber clear it to
  // none, and a plain value replaces it. The markers are needed because an absent optional already
  // means "keep".
  const HomeState next = state.copyWith({.model = "Busy",
                                         .reportPath = kNoText,
                                         .uploadNote = std::string("sent"),
                                         .titleScore = kNoNumber});
  EXPECT_EQ(next.model, "Busy");
  EXPECT_EQ(next.errorLog, "/log");
  EXPECT_EQ(next.reportPath, std::nullopt);
  EXPECT_EQ(next.uploadNote, "sent");
  EXPECT_EQ(next.titleScore, std::nullopt);
  EXPECT_TRUE(next.ghostShown);
  EXPECT_EQ(next.processor, state.processor);
  EXPECT_EQ(state.copyWith({}), state);
}

TEST(BeatStream, DeliversSynchronouslyToListenersOfTheMomentAndNothingOnceClosed) {
  BeatStream stream;
  std::vector<std::string> heard;
  stream.send(ProgressBeat{1});  // nobody listens yet: lost
  // Declared before the first listener, whose callback captures it by reference and resets it in
  // the middle of a send.
  Subscription second;
  auto first = stream.listen([&](const Beat& beat) {
    heard.push_back("first " + testing::describeBeat(beat));
    second.reset();  // drops the other listener before its turn
  });
  second = stream.listen([&](const Beat&) { heard.push_back("second"); });
  // The stream has to cope with a listener that disappears while a beat is going round: the second
  // one was registered when the send began, yet must not hear it.
  stream.send(ProgressBeat{2});
  EXPECT_EQ(heard, (std::vector<std::string>{"first progress 2"}));
  stream.close();
  stream.send(ProgressBeat{3});
  // Listening to a closed stream is allowed and simply brings nothing. Both sends after the close
  // leave the list as it was.
  auto late = stream.listen([&](const Beat&) { heard.push_back("late"); });
  stream.send(ProgressBeat{4});
  EXPECT_EQ(heard, (std::vector<std::string>{"first progress 2"}));
}

}  // namespace
}  // namespace zentrik
