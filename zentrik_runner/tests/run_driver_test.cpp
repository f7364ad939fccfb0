// Whole passes for real: the ONNX Runtime CPU target of this build measured by real
// zentrik-worker processes over the small pack, as the events a caller sees show them.
#include <signal.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>

#include "component_store.h"
#include "entries.h"
#include "run_fixture.h"
#include "step_fixture.h"

namespace zentrik {
namespace {

using testing::OrtRun;

// Checks that the progress fractions never fall and end at exactly 1.0. Equal neighbours pass, so
// a runner may repeat a fraction, but a dip such as 0.4 then 0.3 fails.
void expectRisingToOne(const testing::EventLog& log) {
  double last = 0;
  for (const Json& e : log.of("progress")) {
    const double f = e.at("fraction").get<double>();
    EXPECT_GE(f, last);
    EXPECT_LE(f, 1.0);
    last = f;
  }
  // With no progress events at all, last stays 0 and this fails, so a run that reports nothing
  // can't pass.
  EXPECT_EQ(last, 1.0);
}

// Walks the log with one cursor, so the order of events is checked together with their content: a
// stray event between two steps, or after the last one, breaks the walk.
TEST_F(OrtRun, AQuickRunSendsThePlanThenPerStepItsStepProgressAndFinalEntry) {
  RunConfig config = testing::shortRunConfig();
  config.quick = true;
  const PassesResult run = passes(config);
  EXPECT_FALSE(run.stopped);
  const std::vector<Step>& steps = run.state.steps;
  ASSERT_EQ(steps.size(), 10u);

  ASSERT_FALSE(log_.events.empty());
  const Json& planned = log_.events.front();
  ASSERT_EQ(planned.at("event"), "plan");
  ASSERT_EQ(planned.at("steps").size(), steps.size());
  for (size_t j = 0; j < steps.size(); ++j) EXPECT_EQ(planned.at("steps")[j], steps[j].toJson());
  // The message must be absent just as prepare_s must be absent from the phases below: this run
  // has no prepare phase to report.
  for (const std::string& message : log_.logs())
    EXPECT_EQ(message.find("preparing engines"), std::string::npos) << message;

  // After the plan, per step: its step event, progress, then its one final entry.
  const std::vector<Json> stepEvents = log_.of("step");
  const std::vector<Json> entries = log_.of("entry");
  ASSERT_EQ(stepEvents.size(), steps.size());
  ASSERT_EQ(entries.size(), steps.size());
  // Index 0 is the plan event checked above, so the walk starts at the first step event.
  size_t at = 1;
  for (size_t j = 0; j < steps.size(); ++j) {
    ASSERT_EQ(log_.events[at].at("event"), "step");
    EXPECT_EQ(log_.events[at].at("index"), j);
    EXPECT_EQ(log_.events[at].at("step").at("attempt"), 1);
    ++at;
    // At least one progress event is required for each step; the loop after this then skips
    // however many follow, as their number isn't fixed.
    ASSERT_EQ(log_.events[at].at("event"), "progress");
    while (log_.events[at].at("event") == "progress") ++at;
    ASSERT_EQ(log_.events[at].at("event"), "entry");
    const Json& entry = log_.events[at].at("entry");
    // The entry as sent must equal the one built from the state after the run. Each step has a
    // single attempt here, so nothing later in the run may change an entry already sent.
    EXPECT_EQ(entry, entryOf(run.state, static_cast<int64_t>(j), std::nullopt));
    EXPECT_EQ(entry.at("variant_id"), steps[j].variant.id);
    EXPECT_FALSE(entry.contains("provisional"));
    EXPECT_FALSE(entry.contains("error")) << entry.dump();
    EXPECT_GT(entry.at("stats").at("ips").get<double>(), 0);
    ++at;
  }
  // The cursor has to land exactly on the end, so an extra log or a late progress event after the
  // last entry fails here.
  EXPECT_EQ(at, log_.events.size());
  expectRisingToOne(log_);

  EXPECT_TRUE(run.verification.contains("verified"));
  EXPECT_TRUE(run.timing.runPhases.contains("verify_s"));
  EXPECT_FALSE(run.timing.runPhases.contains("prepare_s"));
  EXPECT_EQ(recordEntries(run.state).size(), steps.size());
  const Json timing = run.timing.toJson(run.stopwatch.seconds());
  // Ten steps with one attempt each give 10, although shortRunConfig asks for two repeats: a quick
  // run doesn't repeat.
  EXPECT_EQ(timing.at("by_engine").at("onnxruntime:cpu").at("attempts"), 10);
  EXPECT_EQ(run.discovery.available.size(), 1u);
  EXPECT_EQ(run.discovery.available.front()->run().size(), 36u);
}

// Runs one peak step of three attempts and one network step of two, then checks the order of
// starts, the time between them and the form of each entry. A step may settle after pass 1, so the
// expected values are worked out from the journal of this run.
TEST_F(OrtRun, RepeatedStepsRunPassByPassWithProvisionalEntriesAndSpacedStarts) {
  RunConfig config = testing::shortRunConfig();
  config.workloads = std::vector<std::string>{"peak_512x2048x8", "mobilenet_v3"};
  config.variants = std::vector<std::string>{"peak_512x2048x8.onnx.fp32", "mobilenet_v3.onnx.fp32"};
  // Runs parallel to log_.of("step"): starts[n] is the time of the n-th step event. Recording a
  // time for any other event type would shift the pairs used in the spacing check.
  std::vector<double> starts;
  const auto began = std::chrono::steady_clock::now();
  EventCallback record = log_.callback();
  const PassesResult run = runPasses(
      config, context(),
      [&](const EngineEventPtr& e) {
        if (std::string(e->type()) == "step")
          starts.push_back(
              std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count());
        record(e);
      },
      nullptr);
  ASSERT_EQ(run.state.steps.size(), 2u);
  EXPECT_EQ(run.state.steps[0].repeats, 3);
  EXPECT_EQ(run.state.steps[1].repeats, 2);

  // Pass-major: peak 1, net 1, peak 2, net 2, peak 3 (those not settled).
  std::vector<std::pair<int64_t, int64_t>> order;
  for (const Json& e : log_.of("step"))
    order.emplace_back(e.at("index").get<int64_t>(), e.at("step").at("attempt").get<int64_t>());
  const auto& settled = run.state.journal.settled;
  // Rebuilds the order from the repeats and the settled steps. With 3 and 2 repeats and nothing
  // settled it gives (0,1), (1,1), (0,2), (1,2), (0,3); if step 0 had settled, it would give
  // (0,1), (1,1), (1,2).
  std::vector<std::pair<int64_t, int64_t>> expected;
  for (int64_t p = 1; p <= 3; ++p)
    for (int64_t j = 0; j < 2; ++j)
      if (p <= run.state.steps[j].repeats && (p == 1 || !settled.count(j)))
        expected.emplace_back(j, p);
  EXPECT_EQ(order, expected);
  // Five is 3 + 2 and needs both steps unsettled. The message prints the settled count, to tell a
  // shortened run from a wrong order.
  EXPECT_EQ(order.size(), 5u) << "settled: " << settled.size();

  // Attempts of one step start at least the spacing apart.
  std::map<int64_t, double> lastStart;
  const std::vector<Json> steps = log_.of("step");
  // Compares each start with the previous start of the same step, not with the previous event, so
  // the two steps may follow each other without a wait.
  for (size_t n = 0; n < steps.size(); ++n) {
    const int64_t j = steps[n].at("index").get<int64_t>();
    if (lastStart.count(j)) {
      // 0.3 is the spacingSeconds set by the fixture's context. The millisecond of slack is there
      // because the times are taken in the event callback, not by the runner.
      EXPECT_GE(starts[n] - lastStart[j], 0.3 - 1e-3);
    }
    lastStart[j] = starts[n];
  }

  // Entries: pass 1 provisional (or not repeated), later ones name their attempt, the last one
  // of each step is final with combined stats.
  for (int64_t j = 0; j < 2; ++j) {
    // The two steps have different variants, so the variant id is enough to pick out the entries
    // of one step.
    std::vector<Json> mine;
    for (const Json& e : log_.of("entry"))
      if (e.at("entry").at("variant_id") == run.state.steps[j].variant.id)
        mine.push_back(e.at("entry"));
    ASSERT_FALSE(mine.empty());
    const Json& first = mine.front();
    // A settled step has no later pass, so its first entry is also its last and carries the
    // journal's text for why one attempt was enough.
    if (settled.count(j)) {
      EXPECT_EQ(first.at("single_attempt"), settled.at(j));
      EXPECT_EQ(mine.size(), 1u);
      continue;
    }
    EXPECT_EQ(first.at("provisional"), true);
    EXPECT_FALSE(first.contains("attempt"));
    // Covers the entries strictly between first and last. With 3 entries it runs for n = 1 alone,
    // which must name attempt 2; with 2 entries it doesn't run.
    for (size_t n = 1; n + 1 < mine.size(); ++n) {
      EXPECT_EQ(mine[n].at("provisional"), true);
      EXPECT_EQ(mine[n].at("attempt"), n + 1);
      EXPECT_EQ(mine[n].at("attempts_planned"), run.state.steps[j].repeats);
    }
    ASSERT_EQ(mine.size(), static_cast<size_t>(run.state.steps[j].repeats));
    EXPECT_FALSE(mine.back().contains("provisional"));
    EXPECT_EQ(mine.back(), entryOf(run.state, j, std::nullopt));
    // The final entry lists each attempt it combines, and each attempt sent one entry, so both
    // counts agree.
    EXPECT_EQ(mine.back().at("stats").at("attempts").size(), mine.size());
  }
  expectRisingToOne(log_);
}

TEST_F(OrtRun, AWorkloadWithoutItsReferenceFileGetsTheCpuOutputsOfPass1) {
  // A copy of the pack without the reference of mobilenet_v3.
  testing::TempDir copy;
  // The shared pack is copied first, because removing a file from it would affect the other tests.
  std::filesystem::copy(testing::smallPack(), copy.path(),
                        std::filesystem::copy_options::recursive);
  std::filesystem::remove(copy.path() + "/mobilenet_v3/reference.npz");
  // Must be set before passes(), which builds the context on its first call and reads pack_ for
  // both the suite and the worker command.
  pack_ = copy.path();
  RunConfig config = testing::shortRunConfig();
  config.quick = true;
  config.workloads = std::vector<std::string>{"mobilenet_v3"};
  config.peak = false;
  config.repeats = 2;
  config.quick = false;
  const PassesResult run = passes(config);
  ASSERT_EQ(run.state.steps.size(), 1u);
  // Reads the raw attempts from the state instead of the combined entry, because only they show
  // which attempt had something to compare with.
  const Json& attempts = run.state.attemptsOf(0);
  ASSERT_EQ(attempts.size(), 2u);
  // The first attempt had nothing to compare with; the second measured against its outputs.
  EXPECT_FALSE(truthy(attempts[0].value("fidelity_cos", Json())));
  EXPECT_TRUE(isNumber(attempts[1].value("fidelity_cos", Json()))) << attempts[1].dump();
}

// The stop query answers true from its first call. The plan is still sent, but no step starts and
// no worker process is launched.
TEST_F(OrtRun, AStopBeforeTheFirstJobRunsNothing) {
  const PassesResult run = passes(testing::shortRunConfig(), [] { return true; });
  EXPECT_TRUE(run.stopped);
  EXPECT_TRUE(log_.of("step").empty());
  EXPECT_TRUE(log_.of("entry").empty());
  EXPECT_EQ(log_.events.front().at("event"), "plan");
  EXPECT_FALSE(context_.executor->workerPid());
  EXPECT_TRUE(recordEntries(run.state).empty());
}

// Stops the run in the middle of attempt 2 of a single step and checks that the journal, the
// attempts and the timing all look as they did after pass 1.
TEST_F(OrtRun, AStopInPass2LeavesNothingOfTheAttemptInFlight) {
  RunConfig config = testing::shortRunConfig();
  config.workloads = std::vector<std::string>{"mobilenet_v3"};
  config.peak = false;
  std::atomic<bool> stop = false;
  EventCallback record = log_.callback();
  // The context is built here, not inside passes(), because the event callback needs its executor
  // to find the worker's pid.
  RunContext& ctx = context();
  const PassesResult run = runPasses(
      config, ctx,
      [&](const EngineEventPtr& e) {
        // Recorded before the freeze, so the log holds the step event of attempt 2 even though
        // that attempt leaves no result.
        record(e);
        // As attempt 2 starts, its worker is frozen (so the attempt cannot end on its own) and
        // the stop is asked for; the executor's kill timer ends the attempt as stopped.
        const auto* step = dynamic_cast<const StepEvent*>(e.get());
        // The cast gives null for other event types. Attempt 1 must run undisturbed: it supplies
        // the result that has to survive, and the worker whose pid is read next.
        if (step != nullptr && step->step.at("attempt") == 2) {
          ::kill(static_cast<pid_t>(*ctx.executor->workerPid()), SIGSTOP);
          stop = true;
        }
      },
      [&] { return stop.load(); });
  EXPECT_TRUE(run.stopped);
  ASSERT_EQ(log_.of("step").size(), 2u);
  // The stopped attempt must be missing everywhere at once: one stored attempt, one tried, none in
  // flight, and one in the timing below.
  EXPECT_EQ(run.state.attemptsOf(0).size(), 1u);
  EXPECT_EQ(run.state.journal.tried.at(0), 1);
  EXPECT_FALSE(run.state.journal.inFlight);
  EXPECT_EQ(run.timing.toJson(1).at("by_engine").at("onnxruntime:cpu").at("attempts"), 1);
  // The provisional entry of pass 1 was the last entry sent.
  EXPECT_EQ(log_.of("entry").back().at("entry").at("provisional"), true);
}

TEST_F(OrtRun, AnEmptyPlanSendsAnEmptyPlanEventAndTheNothingToRunLog) {
  RunConfig config = testing::shortRunConfig();
  // The fixture's only backend runs on the CPU, so asking for npu leaves no target and the plan is
  // empty.
  config.roles = {"npu"};
  const PassesResult run = passes(config);
  EXPECT_EQ(log_.shape(), "pl");
  EXPECT_EQ(log_.events[0].at("steps"), Json::array());
  EXPECT_EQ(log_.logs(),
            std::vector<std::string>{"nothing to run: no workload variant matches any target"});
  EXPECT_FALSE(run.stopped);
  EXPECT_FALSE(context_.executor->workerPid());
}

// A backend that answers no, for the skip log.
class AbsentBackend : public testing::NamedBackend {
 public:
  AbsentBackend() : NamedBackend("cublaslt", "cublaslt") {}
  bool available() override { return false; }
  // This text ends the log line expected in the next test, "skipped cublaslt: no NVIDIA GPU".
  std::optional<std::string> reason() const override { return "no NVIDIA GPU"; }
};

TEST_F(OrtRun, MissingComponentFilesStopTheRunBeforeThePlanCountingSharedPathsOnce) {
  testing::TempDir copy;
  std::filesystem::copy(testing::smallPack(), copy.path(),
                        std::filesystem::copy_options::recursive);
  // resnet50's inputs are read by its fp32 and its a8w8 step.
  std::filesystem::remove(copy.path() + "/resnet50/inputs.npz");
  std::filesystem::remove(copy.path() + "/mobilenet_v3/reference.npz");
  // Building the context first lets the test change its suite and backends: passes() reuses a
  // context that already has an executor, so the changes below aren't overwritten.
  RunContext& ctx = context();
  ctx.suite =
      loadSuite(copy.path(), [](const Json&, const Json&) { return std::optional<bool>(true); });
  ctx.backends.push_back(std::make_shared<AbsentBackend>());
  RunConfig config = testing::shortRunConfig();
  config.quick = true;
  try {
    passes(config);
    ADD_FAILURE() << "the run started";
  } catch (const MissingComponents& e) {
    // Three step inputs are missing but only two files: inputs.npz, shared by two resnet50 steps,
    // counts once, and reference.npz is the second.
    EXPECT_EQ(e.count(), 2);
  }
  // The skip log shows that backends were looked up before the file check; the missing "p" shows
  // that the check comes before the plan.
  EXPECT_EQ(log_.shape(), "l");
  EXPECT_EQ(log_.logs(), std::vector<std::string>{"skipped cublaslt: no NVIDIA GPU"});
  EXPECT_FALSE(ctx.executor->workerPid());

  // Without the slim policy the same pack runs (its files are simply absent).
  log_.events.clear();
  ctx.suite = loadSuite(copy.path());
  config.workloads = std::vector<std::string>{"deeplabv3"};
  config.peak = false;
  EXPECT_NO_THROW(passes(config));
  EXPECT_EQ(log_.of("plan").size(), 1u);
}

// Builds its own one-workload pack and context instead of using OrtRun, so it also runs in a build
// without the ONNX Runtime library.
TEST(KnownCrashSkip, AKnownCrashStepIsSkippedInPass1WithoutAWorker) {
  testing::TempDir pack;
  std::filesystem::create_directories(pack.file("llm_decode"));
  // The model only has to exist as a path; its content is never loaded, since the step is skipped.
  testing::writeBytes(pack.file("llm_decode/model.mlpackage"), "stand-in");
  testing::writeBytes(pack.file("manifest.json"),
                      Json{{"suite", "zentrik"},
                           {"suite_version", "1"},
                           {"workloads", Json::array({testing::knownCrashWorkload()})}}
                          .dump());
  testing::TempDir data;
  RunContext ctx;
  ctx.suite = loadSuite(pack.path());
  ctx.backends = {std::make_shared<testing::StandInCoreMl>()};
  ctx.system = testing::macOs26();
  // The command names a program that is never created in the data folder, so an attempt to start a
  // worker could not go unnoticed.
  ctx.executor = std::make_shared<ProcessExecutor>(std::vector<std::string>{data.file("no-worker")},
                                                   data.path());
  RunConfig config = testing::shortRunConfig();
  config.roles = {"gpu"};
  config.repeats = 3;
  testing::EventLog log;
  const PassesResult run = runPasses(config, ctx, log.callback(), nullptr);
  ASSERT_EQ(run.state.steps.size(), 1u);
  EXPECT_EQ(log.shape(), "pe%");  // plan, the skipped entry, the screening progress of pass 2
  const Json entry = log.of("entry").at(0).at("entry");
  // The entry and the journal must give the same text, so a caller sees the reason the run has
  // stored.
  EXPECT_EQ(entry.at("skipped"), run.state.journal.skipped.at(0));
  EXPECT_NE(entry.at("skipped").get<std::string>().find("Core ML"), std::string::npos);
  EXPECT_TRUE(log.of("step").empty());
  EXPECT_FALSE(ctx.executor->workerPid());
}

// A default context has no executor. The refusal must come before the plan, so that a caller never
// sees the start of a run that can't go on.
TEST(RunPasses, AContextWithoutAnExecutorIsRefusedBeforeAnyEvent) {
  RunContext ctx;
  testing::EventLog log;
  EXPECT_THROW(runPasses(testing::shortRunConfig(), ctx, log.callback(), nullptr), ArgumentError);
  EXPECT_TRUE(log.events.empty());
}

TEST(MeasureOutcome, EachAttemptResultMapsToStatsErrorOrStop) {
  const Json stats = {{"ips", 5.0}};
  struct Case {
    AttemptResult result;
    Json stats;  // null: none
    Json error;  // null: none
    bool stopped;
  };
  // The first three rows mark the border between failure and result. A text error on its own is a
  // failure; with ips beside it, or as the number 3, the object stays stats. A crash after partial
  // results keeps the stats and adds the crash text to them.
  const std::vector<Case> cases = {
      {AttemptDone{Json{{"error", "boom"}}, std::nullopt}, nullptr, "boom", false},
      {AttemptDone{Json{{"error", 3}}, std::nullopt}, Json{{"error", 3}}, nullptr, false},
      {AttemptDone{Json{{"ips", 5.0}, {"error", "x"}}, std::nullopt},
       Json{{"ips", 5.0}, {"error", "x"}}, nullptr, false},
      {AttemptDone{std::nullopt, std::nullopt}, nullptr, "failed to load or run", false},
      {AttemptDone{stats, std::nullopt}, stats, nullptr, false},
      {AttemptCrashedAfterPartial{stats, "crashed (SIGKILL)"},
       Json{{"ips", 5.0}, {"error", "accuracy check crashed (SIGKILL)"}}, nullptr, false},
      {AttemptCrashed{"worker exited"}, nullptr, "worker exited", false},
      {AttemptError{"ValueError: no"}, nullptr, "ValueError: no", false},
      {AttemptStopped{}, nullptr, nullptr, true},
  };
  for (const Case& c : cases) {
    const MeasureOutcome out = measureOutcome(c.result);
    // Missing optionals are turned into JSON null to match the table. The printed index is that of
    // the result's type, so the AttemptDone rows all print the same number.
    EXPECT_EQ(out.stats ? *out.stats : Json(nullptr), c.stats) << c.result.index();
    EXPECT_EQ(out.error ? Json(*out.error) : Json(nullptr), c.error) << c.result.index();
    EXPECT_EQ(out.stopped, c.stopped);
  }
}

}  // namespace
}  // namespace zentrik
