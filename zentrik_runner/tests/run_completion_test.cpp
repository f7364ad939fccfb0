// Whole runs, passes and completion: the events up to the done event, the record and its scores,
// the record saved in a temporary data folder and read back, the box stage inside a run, and
// local-only results.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "attempt_rules.h"
#include "card_views.h"
#include "child_process.h"
#include "fake_run_fixture.h"
#include "run/history.h"
#include "run/results.h"
#include "run_completion.h"
#include "run_fixture.h"
#include "step_fixture.h"

namespace zentrik {
namespace {

using testing::FakeRun;
using testing::OrtRun;

// Some tests compare positions in this list, so they rely on the JSON type keeping members in the
// order they were added.
std::vector<std::string> keysOf(const Json& map) {
  std::vector<std::string> keys;
  for (const auto& item : map.items()) keys.push_back(item.key());
  return keys;
}

// Binary mode keeps the bytes as they are, which the comparison with Python's output needs. A file
// that cannot be opened gives an empty text.
std::string readText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Throws if the record lacks the member, so a test fails here instead of seeing an empty list.
std::vector<std::string> reasonsOf(const Json& record) {
  return record.at("not_comparable_because").get<std::vector<std::string>>();
}

bool holds(const std::vector<std::string>& list, const std::string& item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

// The same record is followed through three places: the return value, the done event and the file
// on disk.
TEST_F(OrtRun, AQuickRunEndsWithTheDoneEventItsRecordAndTheSavedFile) {
  ZK_REQUIRE_PYTHON();
  RunConfig config = testing::shortRunConfig();
  config.quick = true;
  const Json record = runBenchmark(config, context(), log_.callback(), nullptr);

  ASSERT_EQ(log_.events.back().at("event"), "done");
  // Listeners get the finished record with the event, so it must already contain everything that
  // completion adds.
  EXPECT_EQ(log_.events.back().at("record"), record);
  EXPECT_EQ(log_.of("done").size(), 1u);
  EXPECT_EQ(log_.of("entry").size(), 10u);
  EXPECT_FALSE(context_.executor->workerPid());  // closed

  const std::vector<std::string> keys = keysOf(record);
  // Protects the step back by five from the end of the list in the next check.
  ASSERT_GE(keys.size(), 5u);
  EXPECT_EQ(keys[0], "schema");
  // These five are the last members of a plain record. Optional members go elsewhere: "box" stands
  // before "timing", and the members for local-only results follow at the very end.
  EXPECT_EQ(std::vector<std::string>(keys.end() - 5, keys.end()),
            (std::vector<std::string>{"timing", "verification", "pack_verified", "comparable",
                                      "not_comparable_because"}));
  EXPECT_FALSE(record.contains("box"));
  EXPECT_FALSE(record.contains("local_only"));
  EXPECT_EQ(record.at("stopped"), false);
  EXPECT_EQ(record.at("entries").size(), 10u);
  EXPECT_EQ(record.at("pack_verified"), record.at("verification").at("verified"));
  EXPECT_EQ(record.at("comparable"), false);
  // The full list of reasons depends on the machine and the results, so only the reason that this
  // configuration guarantees is looked for.
  EXPECT_TRUE(holds(reasonsOf(record), "quick run")) << record.at("not_comparable_because");
  EXPECT_TRUE(isNumber(record.at("timing").at("wall_s")));

  const Json& scores = record.at("scores");
  ASSERT_TRUE(scores.is_object());
  EXPECT_TRUE(isNumber(scores.at("peak").at("cpu").at("tops"))) << scores.at("peak").dump();
  EXPECT_EQ(scores.at("zentrik").at("role"), "cpu") << scores.at("zentrik").dump();
  // The comparison is with a JSON null: the member exists and has no value here.
  EXPECT_EQ(scores.at("utilization"), nullptr);
  const Json& overall = scores.at("targets").at("onnxruntime:cpu").at("overall");
  // A delivered figure is only demanded when the target's overall result is complete, which a
  // single quick pass does not guarantee.
  if (overall.value("complete", false)) {
    EXPECT_TRUE(isNumber(scores.at("delivered").at("cpu").at("tops")));
  }

  // Saved, read back, laid out as Python's json writes it, and summarised in the history.
  const std::string path = saveRecord(record, data_.path(), true);
  EXPECT_EQ(loadRecord(path), record);
  const std::string text = readText(path);
  // Python reads the path from its standard input, parses the file and writes it again with an
  // indent of 1. Equal texts mean the same spacing, number format and escapes, and no newline at
  // the end.
  EXPECT_EQ(testing::runPython("import json\n"
                               "text = open(input(), encoding='utf-8').read()\n"
                               "import sys\n"
                               "sys.stdout.write(json.dumps(json.loads(text), indent=1))\n",
                               path),
            text);
  const Json history = loadHistory(data_.path());
  // The data folder is new for this test, so the one record saved above is the whole history.
  ASSERT_EQ(history.size(), 1u);
  EXPECT_EQ(history[0].at("id"), record.at("id"));
  EXPECT_EQ(history[0].at("path"), path);
}

// A stop does not throw: the caller still gets a record, marked as stopped and with null scores.
TEST_F(OrtRun, AStoppedRunIsCompletedWithoutScoresAndStillEndsWithTheDoneEvent) {
  RunConfig config = testing::shortRunConfig();
  config.quick = true;
  std::atomic<bool> stop = false;
  EventCallback record = log_.callback();
  const Json done = runBenchmark(
      config, context(),
      [&](const EngineEventPtr& e) {
        // The event is logged before the flag is raised, so the entry that triggers the stop is in
        // the log as well.
        record(e);
        if (std::string(e->type()) == "entry") stop = true;
      },
      [&] { return stop.load(); });
  EXPECT_EQ(log_.events.back().at("event"), "done");
  EXPECT_EQ(done.at("stopped"), true);
  EXPECT_EQ(done.at("scores"), nullptr);
  EXPECT_FALSE(done.contains("box"));
  // The flag goes up with the first entry and is noticed before a second one is made.
  EXPECT_EQ(done.at("entries").size(), 1u);
  const std::vector<std::string> reasons = reasonsOf(done);
  ASSERT_FALSE(reasons.empty());
  // The place matters as well as the presence: "stopped" leads the list, ahead of reasons that
  // merely follow from it.
  EXPECT_EQ(reasons.front(), "stopped");
  EXPECT_TRUE(holds(reasons, "no peak result with verified math"))
      << done.at("not_comparable_because");
  // Repeats cut off by the stop allow no fair comparison of variants, so no message about
  // screening may appear.
  for (const std::string& message : log_.logs())
    EXPECT_EQ(message.find("screened"), std::string::npos);
  EXPECT_FALSE(context_.executor->workerPid());
}

// A full peak run on three identical cards: the box stage runs after scoring.
TEST_F(FakeRun, AFullPeakRunMeasuresIdenticalCardsTogetherAndRecordsTheBox) {
  // The three cards are identical and form the box. The integrated GPU is a different device and
  // must not be counted, so the summary expects 3.
  setTargets(testing::threeCardsAndAnIgpu());
  RunConfig config = peakConfig();
  // A single variant keeps the solo pass short and gives the cards the same work in the box.
  config.variants = std::vector<std::string>{"peak_a.fp16"};
  const Json record = runBenchmark(config, context(), log_.callback(), nullptr);
  ASSERT_TRUE(record.contains("box")) << record.dump();
  const Json& box = record.at("box").at("gpu");
  EXPECT_EQ(keysOf(box), (std::vector<std::string>{"cards", "attempts"}));
  const Json& summary = record.at("scores").at("box").at("gpu");
  EXPECT_EQ(summary.at("cards"), 3);
  EXPECT_EQ(summary.at("counted"), 3) << summary.dump();
  // The box member sits right before the timing.
  const std::vector<std::string> keys = keysOf(record);
  // Stepping back from "timing" pins the neighbour directly, whatever other members the record
  // has.
  EXPECT_EQ(*(std::find(keys.begin(), keys.end(), "timing") - 1), "box");

  // Steps of the box stage carry the index -1, as they have no place in the plan. One is expected
  // for each of the three cards.
  const std::vector<Json> boxSteps = [&] {
    std::vector<Json> out;
    for (const Json& e : log_.of("step"))
      if (e.at("index") == -1) out.push_back(e);
    return out;
  }();
  EXPECT_EQ(boxSteps.size(), 3u);
  EXPECT_EQ(log_.events.back().at("event"), "done");

  // The card views read the saved record back.
  const std::string path = saveRecord(record, data_.path(), true);
  // The views are built from the file and not from the record in memory, so this also shows that
  // saving loses nothing they need.
  const std::vector<CardsView> views = cardsViews(loadRecord(path));
  ASSERT_EQ(views.size(), 1u);
  EXPECT_EQ(views[0].role, "gpu");
  EXPECT_EQ(views[0].rows.size(), 3u);
  ASSERT_TRUE(views[0].box);
  // A search from the end limited to position 0 is a test for a prefix; the measured total after
  // it varies.
  EXPECT_EQ(boxLine("gpu", *views[0].box).rfind("NVIDIA GPU total ", 0), 0u)
      << boxLine("gpu", *views[0].box);
  EXPECT_FALSE(context_.executor->workerPid());
}

// Only a full benchmark run measures identical cards together: quick and diagnostics runs on
// the same three cards score their solo peaks and start no further worker.
TEST_F(FakeRun, QuickAndDiagnosticsRunsOnIdenticalCardsHaveNoBoxStage) {
  setTargets(testing::threeCardsAndAnIgpu());
  RunConfig quick = peakConfig();
  quick.quick = true;
  RunConfig diagnostics = peakConfig();
  diagnostics.mode = "diagnostics";
  // The list holds constant copies, so the loop body works on its own copy to set the variant.
  for (const RunConfig& config : {quick, diagnostics}) {
    SCOPED_TRACE(config.quick ? "quick" : "diagnostics");
    // The log belongs to the fixture and would otherwise still hold the events of the previous
    // turn when the steps and the last event are checked.
    log_.events.clear();
    RunConfig run = config;
    run.variants = std::vector<std::string>{"peak_a.fp16"};
    const Json record = runBenchmark(run, context(), log_.callback(), nullptr);
    // The solo peaks are checked first, so that the missing box is not just the result of a run
    // that measured nothing.
    for (const char* card : {"cublaslt:gpu-a", "cublaslt:gpu-b", "cublaslt:gpu-c"})
      EXPECT_TRUE(isNumber(record.at("scores").at("targets").at(card).at("peak").at("tops")))
          << card;
    EXPECT_FALSE(record.contains("box"));
    EXPECT_FALSE(record.at("scores").contains("box"));
    for (const Json& e : log_.of("step")) EXPECT_NE(e.at("index"), -1) << e.dump();
    // No executor beyond the main one was made, so the box stage was not even prepared.
    EXPECT_TRUE(further_.empty());
    EXPECT_EQ(log_.events.back().at("event"), "done");
  }
}

TEST_F(FakeRun, AFurtherProgramThatCannotStartFailsTheRunAndClosesTheExecutor) {
  setTargets(testing::threeCardsAndAnIgpu());
  RunConfig config = peakConfig();
  config.variants = std::vector<std::string>{"peak_a.fp16"};
  // Only the program for the further workers is missing. The main executor can still start, so the
  // failure comes in the box stage, after a worker has been in use.
  furtherProgram_ = app_.file("no-such-program");
  // The context is kept by reference, because its executor has to be examined after the throw.
  RunContext& ctx = context();
  EXPECT_THROW(runBenchmark(config, ctx, log_.callback(), nullptr), ProcessStartError);
  // The exception must not leave the main worker running, so the executor is closed on this way
  // out too.
  EXPECT_FALSE(ctx.executor->workerPid());
  EXPECT_TRUE(log_.of("done").empty());
}

// Results of a local-only target stay in the full scores, while a second set of scores and reasons
// leaves them out.
TEST_F(FakeRun, LocalOnlyResultsKeepASharedViewBeside) {
  useFakeOrt();
  Json gpu = testing::fakeGpu("trt-rtx-gpu", "RTX Fake", "pci-10de-2684#1");
  // The helper builds GPU targets, so the role has to be replaced by hand on the next line for
  // this to count as a CPU.
  Json cpu = testing::fakeGpu("cpu", "Fake CPU", "cpu-0", "cpu");
  cpu["role"] = "cpu";
  setTargets(Json::array({cpu, gpu}));
  RunConfig config = peakConfig();
  config.roles = {"cpu", "gpu"};
  config.quick = true;
  // The list from peakConfig would decide which workloads take part; without it the network joins
  // the peak, and two variants on two targets make the four entries expected below.
  config.workloads.reset();
  config.variants = std::vector<std::string>{"peak_a.fp16", "net.fp16"};
  const Json record = runBenchmark(config, context(), log_.callback(), nullptr);
  ASSERT_EQ(record.at("entries").size(), 4u) << record.at("entries").dump();
  EXPECT_EQ(record.at("local_only"), Json::array({"onnxruntime:trt-rtx-gpu"}));
  const Json& shared = record.at("shared_scores");
  EXPECT_TRUE(shared.at("targets").contains("onnxruntime:cpu"));
  EXPECT_FALSE(shared.at("targets").contains("onnxruntime:trt-rtx-gpu"));
  EXPECT_TRUE(record.at("scores").at("targets").contains("onnxruntime:trt-rtx-gpu"));
  EXPECT_EQ(record.at("comparable"), false);
  // The local-only reason comes last in the list. It belongs to the full view and not to the
  // shared one, whose own reasons are checked below.
  EXPECT_EQ(reasonsOf(record).back(), "includes local-only results (TensorRT for RTX)");
  // Only the type is checked, since the value depends on the rules for the shared view.
  EXPECT_TRUE(record.at("shared_comparable").is_boolean());
  EXPECT_TRUE(holds(record.at("shared_not_comparable_because").get<std::vector<std::string>>(),
                    "quick run"));
  const std::vector<std::string> keys = keysOf(record);
  // These four come after "not_comparable_because", the last member of a record without local-only
  // results.
  EXPECT_EQ(std::vector<std::string>(keys.end() - 4, keys.end()),
            (std::vector<std::string>{"local_only", "shared_scores", "shared_comparable",
                                      "shared_not_comparable_because"}));
}

}  // namespace
}  // namespace zentrik

namespace zentrik {
namespace {

// Completion over a state made by hand: a variant screened after attempt 1 that beat the counted
// median of its workload is logged, and a run without a peak step runs no box stage.
TEST(CompleteRun, AScreenedVariantThatBeatTheCountedMedianIsLogged) {
  testing::TempDir data;
  Step fast = testing::makeStep({.variantId = "net.fp16", .precision = "fp16"});
  // The copy shares the workload, backend and target, so the two steps compete as variants of one
  // network on one target.
  Step counted = fast;
  counted.variant.id = "net.fp32";
  counted.variant.precision = "fp32";
  // The step holds its workload as constant. The object is shared, so the value set through this
  // pointer is also seen by the second step and by the suite below.
  auto workload = std::const_pointer_cast<Workload>(fast.workload);
  workload->flops = 1e9;
  RunContext ctx;
  ctx.suite.workloads = {fast.workload};
  ctx.machineId = "m";
  ctx.executor =
      std::make_shared<ProcessExecutor>(std::vector<std::string>{data.file("none")}, data.path());
  RunConfig config = testing::shortRunConfig();
  config.peak = false;
  Discovery discovery;
  discovery.available = {fast.backend};
  discovery.pairs = {{fast.backend, fast.target}};
  // The order of the steps fixes the journal's indexes: 0 is the screened "net.fp16", 1 is the
  // counted "net.fp32".
  PassesResult run{discovery,   RunState(config, {fast, counted}, 0),
                   RunTiming{}, wallNow(),
                   Stopwatch{}, Json{{"verified", false}},
                   false};
  const auto stats = [](double ips) { return Json{{"ips", ips}, {"tops", ips * 1e-3}}; };
  // One attempt at 100 against three at 120, 50 and 50, whose median is 50. The screened variant
  // wins since 100 is above 50. It would not win against the best attempt, 120, so the numbers
  // also show that the median is what counts.
  run.state.journal.attempts[0] = Json::array({stats(100)});
  // This mark makes the single attempt a deliberate decision, and its text is copied to the entry
  // as "single_attempt".
  run.state.journal.settled[0] = kNetworkSettledWhy;
  run.state.journal.attempts[1] = Json::array({stats(120), stats(50), stats(50)});
  testing::EventLog log;
  const Json record = completeRun(config, ctx, run, log.callback(), nullptr);
  EXPECT_EQ(log.logs(), std::vector<std::string>{"onnxruntime:cpu net: a variant screened after "
                                                 "attempt 1 beat the counted median there"});
  // The shape covers all events of the completion, so a stray step of a box stage would change it.
  EXPECT_EQ(log.shape(), "ld");
  EXPECT_EQ(record.at("entries").size(), 2u);
  EXPECT_EQ(record.at("entries")[0].at("single_attempt"), kNetworkSettledWhy);
  EXPECT_EQ(record.at("runtimes"), (Json{{"onnxruntime", Json::object()}}));
  // Taken from the "verified" value put into the hand-made state above; completion does not check
  // the pack again.
  EXPECT_EQ(record.at("pack_verified"), false);
}

}  // namespace
}  // namespace zentrik
