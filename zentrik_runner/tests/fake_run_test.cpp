// Passes on the fake cuBLASLt library, which compiles every target ahead: the prepare pass, a
// prepare that fails, a stop before the first prepare job, a known crash left out of the prepare
// pass, a first attempt that fails, and a worker killed in the middle of pass 2.
#include <signal.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

#include "base/atomic_write.h"
#include "entries.h"
#include "fake_run_fixture.h"
#include "run_completion.h"
#include "step_fixture.h"

namespace zentrik {
namespace {

using testing::FakeRun;

TEST_F(FakeRun, ThePreparePassCompilesEveryStepAndFailuresStillGetTheirAttempt) {
  setTargets(Json::array({testing::fakeGpu("gpu-a", "RTX Fake", "pci-10de-2684#1"),
                          testing::fakeGpu("gpu-x", "RTX Fake", "pci-10de-2684#2", "dgpu",
                                           Json{{"fail", "open"}, {"fail_text", "no engine"}})}));
  RunConfig config = peakConfig();
  config.repeats = 2;  // peaks: 3 attempts
  const PassesResult run = runPasses(config, context(), log_.callback(), nullptr);
  const std::vector<Step>& steps = run.state.steps;
  ASSERT_EQ(
      testing::planLines(steps),
      (std::vector<std::string>{
          "peak_a cublaslt:gpu-a peak_a.fp16 3/3", "peak_a cublaslt:gpu-a peak_a.failing 3/3",
          "peak_a cublaslt:gpu-x peak_a.fp16 3/3", "peak_a cublaslt:gpu-x peak_a.failing 3/3"}));
  const std::vector<std::string> logs = log_.logs();
  ASSERT_GE(logs.size(), 3u);
  EXPECT_EQ(logs[0], "preparing engines: compiling 4 variants once before pass 1");
  EXPECT_EQ(logs[1],
            "peak_a name · Fake gpu-x · fp16: prepare failed (NativeBackendError: no engine)");
  EXPECT_EQ(logs[2],
            "peak_a name · Fake gpu-x · fp16: prepare failed (NativeBackendError: no engine)");

  // Four prepare step events, then pass 1 gives every step its attempt, failed prepares included.
  const std::vector<Json> stepEvents = log_.of("step");
  ASSERT_EQ(stepEvents.size(), 4u + 4u + 2u);
  for (size_t j = 0; j < 4; ++j) {
    const Json& step = stepEvents[j].at("step");
    EXPECT_EQ(stepEvents[j].at("index"), j);
    EXPECT_EQ(step.at("phase"), "prepare");
    EXPECT_EQ(std::prev(step.end()).key(), "phase");
    EXPECT_EQ(step.at("label"), "Preparing engines · " + steps[j].label());
    EXPECT_EQ(stepEvents[4 + j].at("index"), j);
    EXPECT_EQ(stepEvents[4 + j].at("step").at("attempt"), 1);
    EXPECT_FALSE(stepEvents[4 + j].at("step").contains("phase"));
  }
  EXPECT_EQ(stepEvents[8].at("step").at("attempt"), 2);
  EXPECT_EQ(stepEvents[9].at("step").at("attempt"), 3);
  EXPECT_TRUE(run.timing.runPhases.contains("prepare_s"));

  // A failed first attempt: its error entry at once, and progress grown by all its attempts
  // (4 prepare jobs + 4 steps x 3 attempts = 16).
  for (size_t n = 0; n + 1 < log_.events.size(); ++n) {
    const Json& e = log_.events[n + 1];
    if (e.at("event") != "entry" || !e.at("entry").contains("error")) continue;
    const std::string id = e.at("entry").at("target").get<std::string>() + " " +
                           e.at("entry").at("variant_id").get<std::string>();
    ASSERT_EQ(log_.events[n].at("event"), "progress") << id;
    const double f = log_.events[n].at("fraction").get<double>();
    if (id == "cublaslt:gpu-a peak_a.failing") {
      EXPECT_EQ(f, 8.0 / 16) << id;
    }
    if (id == "cublaslt:gpu-x peak_a.fp16") {
      EXPECT_EQ(f, 11.0 / 16) << id;
    }
    if (id == "cublaslt:gpu-x peak_a.failing") {
      EXPECT_EQ(f, 14.0 / 16) << id;
    }
  }
  EXPECT_EQ(run.state.journal.errors.size(), 3u);
  EXPECT_EQ(run.state.journal.errors.at(2), "NativeBackendError: no engine")
      << run.state.journal.errors.at(2);
  EXPECT_EQ(run.state.attemptsOf(0).size(), 3u);
  EXPECT_EQ(log_.of("progress").back().at("fraction"), 1.0);
  const Json entries = recordEntries(run.state);
  ASSERT_EQ(entries.size(), 4u);
  EXPECT_FALSE(entries[0].contains("error"));
  for (size_t j = 1; j < 4; ++j) EXPECT_TRUE(entries[j].contains("error")) << j;
}

TEST_F(FakeRun, AStopBeforeTheFirstPrepareJobPreparesNothingAndStartsNoWorker) {
  setTargets(Json::array({testing::fakeGpu("gpu-a", "RTX Fake", "pci-10de-2684#1")}));
  RunContext& ctx = context();
  const Json record = runBenchmark(peakConfig(), ctx, log_.callback(), [] { return true; });
  // The plan, the prepare pass's announcement, the done event: no prepare step, no progress.
  EXPECT_EQ(log_.shape(), "pld");
  EXPECT_EQ(log_.logs(),
            std::vector<std::string>{"preparing engines: compiling 2 variants once before pass 1"});
  EXPECT_EQ(record.at("stopped"), true);
  EXPECT_EQ(record.at("entries"), Json::array());
  EXPECT_EQ(record.at("scores"), nullptr);
  EXPECT_FALSE(record.contains("box"));
  EXPECT_FALSE(ctx.executor->workerPid());
}

TEST_F(FakeRun, AKnownCrashOfACompilingBackendIsNeitherPreparedNorCounted) {
  // Beside the fake's GPU, a Core ML GPU that compiles ahead, whose only step is a known crash
  // under macOS 26.
  setTargets(Json::array({testing::fakeGpu("gpu-a", "RTX Fake", "pci-10de-2684#1")}));
  std::filesystem::create_directories(pack_.file("llm_decode"));
  testing::writeBytes(pack_.file("llm_decode/model.mlpackage"), "stand-in");
  Json manifest = Json::parse(readFile(pack_.file("manifest.json")));
  manifest.at("workloads").push_back(testing::knownCrashWorkload());
  testing::writeBytes(pack_.file("manifest.json"), manifest.dump());
  RunContext& ctx = context();
  ctx.backends.push_back(std::make_shared<testing::StandInCoreMl>(true));
  ctx.system = testing::macOs26();
  RunConfig config = peakConfig();
  config.workloads = std::vector<std::string>{"peak_a", "llm_decode"};
  config.variants = std::vector<std::string>{"peak_a.fp16", "llm_decode.coreml.w8"};
  const PassesResult run = runPasses(config, ctx, log_.callback(), nullptr);
  const std::vector<Step>& steps = run.state.steps;
  ASSERT_EQ(testing::planLines(steps),
            (std::vector<std::string>{"peak_a cublaslt:gpu-a peak_a.fp16 1/1",
                                      "llm_decode coreml:gpu llm_decode.coreml.w8 1/1"}));
  EXPECT_EQ(run.state.journal.skipped.count(1), 1u);

  // Only the fake's step is prepared; the skipped one gets no prepare job and no attempt.
  const std::vector<std::string> logs = log_.logs();
  ASSERT_FALSE(logs.empty());
  EXPECT_EQ(logs[0], "preparing engines: compiling 1 variants once before pass 1");
  EXPECT_EQ(logs.size(), 1u) << logs.back();
  const std::vector<Json> stepEvents = log_.of("step");
  ASSERT_EQ(stepEvents.size(), 2u);
  EXPECT_EQ(stepEvents[0].at("index"), 0);
  EXPECT_EQ(stepEvents[0].at("step").at("phase"), "prepare");
  EXPECT_EQ(stepEvents[1].at("index"), 0);
  EXPECT_FALSE(stepEvents[1].at("step").contains("phase"));

  // The total is the one prepare job and the two steps' attempts: a third after the prepare
  // job (the progress right before the attempt's step event), two thirds after the attempt. The
  // skipped step's entry comes last; it sends no progress of its own.
  const auto attemptStep = std::find_if(log_.events.begin(), log_.events.end(), [](const Json& e) {
    return e.at("event") == "step" && !e.at("step").contains("phase");
  });
  ASSERT_NE(attemptStep, log_.events.begin());
  ASSERT_EQ(std::prev(attemptStep)->at("event"), "progress");
  EXPECT_EQ(std::prev(attemptStep)->at("fraction"), 1.0 / 3);
  EXPECT_EQ(log_.of("progress").back().at("fraction"), 2.0 / 3);
  const Json last = log_.events.back();
  ASSERT_EQ(last.at("event"), "entry");
  EXPECT_EQ(last.at("entry").at("skipped"), run.state.journal.skipped.at(1));
}

TEST_F(FakeRun, AWorkerKilledInItsPass2AttemptGivesCrashedAttempts) {
  // Each model run takes 100 ms, so attempt 2 runs for more than a second before its partial
  // stats; the worker is killed 300 ms after that attempt's step event.
  setTargets(Json::array({testing::fakeGpu("gpu-a", "RTX Fake", "pci-10de-2684#1", "dgpu",
                                           Json{{"run_delay_us", 100000}})}));
  RunConfig config = peakConfig();
  config.peak = false;
  config.workloads = std::vector<std::string>{"net"};
  config.variants = std::vector<std::string>{"net.fp16"};
  config.repeats = 2;
  RunContext& ctx = context();
  std::atomic<bool> killed = false;
  std::thread killer;
  EventCallback record = log_.callback();
  const PassesResult run = runPasses(
      config, ctx,
      [&](const EngineEventPtr& e) {
        record(e);
        const auto* step = dynamic_cast<const StepEvent*>(e.get());
        if (step != nullptr && step->step.at("attempt") == 2) {
          const auto pid = static_cast<pid_t>(*ctx.executor->workerPid());
          killer = std::thread([&killed, pid] {
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            ::kill(pid, SIGKILL);
            killed = true;
          });
        }
      },
      nullptr);
  ASSERT_TRUE(killer.joinable());
  killer.join();
  ASSERT_TRUE(killed);
  EXPECT_FALSE(run.stopped);
  const Json last = log_.of("entry").back().at("entry");
  ASSERT_TRUE(last.contains("crashed_attempts")) << last.dump();
  ASSERT_EQ(last.at("crashed_attempts").size(), 1u);
  EXPECT_EQ(last.at("crashed_attempts")[0].at("attempt"), 2);
  EXPECT_NE(last.at("crashed_attempts")[0].at("why").get<std::string>().find("SIGKILL"),
            std::string::npos)
      << last.dump();
  EXPECT_FALSE(last.contains("error"));
  EXPECT_EQ(last.at("stats").at("attempts").size(), 1u);
}

}  // namespace
}  // namespace zentrik
