// Passes on the fake cuBLASLt library, which compiles every target ahead: the prepare pass, a
// prepare that fails, a first attempt that fails, and a worker killed in the middle of pass 2.
#include <signal.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "entries.h"
#include "fake_run_fixture.h"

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
