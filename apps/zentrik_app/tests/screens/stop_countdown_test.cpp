// The forced-stop countdown during a real stop of a real run: the home screen over a run session
// on the real local engine host, the build's small pack and ONNX Runtime, with a measuring worker
// that hangs at its start (it never answers and ignores SIGTERM). The screen's clock follows the
// real one, so its countdown and the engine's kill timer count the same seconds.
#include <QTest>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <set>
#include <string>

#include "engine_host_support.h"
#include "home_harness.h"
#include "hung_worker.h"
#include "install_consent.h"
#include "json/settings.h"
#include "screens/home/pill_button.h"
#include "state/host/local_engine_host.h"
#include "test_support.h"

namespace zentrik {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::buildBin;
using testing::HomeHarness;
using testing::smallPackDir;

// The seconds in "Stopping… (forcing in <n> s)", or -1 for any other label.
int forcingIn(const std::string& label) {
  const std::string head = "Stopping\u2026 (forcing in ";
  if (label.rfind(head, 0) != 0 || !label.ends_with(" s)")) return -1;
  return std::stoi(label.substr(head.size(), label.size() - head.size() - 3));
}

TEST(StopCountdownTest, AStopOfARunWhoseWorkerHangsCountsDownToTheForcedEnd) {
  ZK_REQUIRE_PYTHON();
  ASSERT_TRUE(fs::exists(buildBin() + "/libzentrik_ort.so")) << "no ONNX Runtime library";
  ASSERT_TRUE(fs::exists(smallPackDir() + "/manifest.json")) << "no small pack";
  testing::TempDir data;
  testing::TempDir programs;
  acceptTerms(data.path());
  setSetting("quick", true, data.path());
  const std::string worker = testing::writeHungWorker(programs.path());
  const auto env =
      testing::devEnv(data.path(), smallPackDir(),
                      {{"ZENTRIK_BACKENDS", "onnxruntime"}, {"ZENTRIK_WORKER", worker}});
  HomeHarness h(env, std::make_shared<LocalEngineHost>(env));
  HomeScreen& screen = h.makeScreen();
  ASSERT_TRUE(h.show());

  // Each frame comes as much later on the screen's clock as it does on the real one.
  auto last = std::chrono::steady_clock::now();
  const auto frame = [&] {
    const auto now = std::chrono::steady_clock::now();
    h.step(std::chrono::duration<double>(now - last).count());
    last = now;
  };
  ASSERT_TRUE(testing::pumpUntil(
      [&] {
        frame();
        return h.state().planned;
      },
      2min));

  QTest::mouseClick(&screen.pillButton(), Qt::LeftButton);
  ASSERT_EQ(h.controller().state().phase, RunPhase::running);
  std::optional<pid_t> pid;
  auto looked = std::chrono::steady_clock::time_point();
  ASSERT_TRUE(testing::pumpUntil(
      [&] {
        frame();
        if (!pid && std::chrono::steady_clock::now() - looked > 100ms) {
          looked = std::chrono::steady_clock::now();
          const auto found = testing::processesWithArgument(worker);
          if (!found.empty()) pid = found.front();
        }
        // Past the presses' grace after the start, so the next two stop the run.
        return pid && h.motion().now - h.motion().runStart.value_or(h.motion().now) > 1.0;
      },
      2min))
      << "the worker was never started";

  QTest::mouseClick(&screen.pillButton(), Qt::LeftButton);
  QTest::mouseClick(&screen.pillButton(), Qt::LeftButton);
  ASSERT_EQ(h.controller().state().phase, RunPhase::stopping);
  const auto stopped = std::chrono::steady_clock::now();
  std::set<int> counts;
  int lastCount = -1;
  const bool ended = testing::pumpUntil(
      [&] {
        frame();
        if (const int n = forcingIn(h.textOf("pill-label")); n >= 0) {
          if (lastCount >= 0) {
            EXPECT_LE(n, lastCount) << "the countdown went up";
          }
          counts.insert(n);
          lastCount = n;
        }
        return !isActive(h.controller().state().phase);
      },
      15s + 50ms + 8s);
  const double took =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - stopped).count();
  ASSERT_TRUE(ended) << "the run did not end within the stop's grace; label "
                     << h.textOf("pill-label");
  RecordProperty("stop_seconds", std::to_string(took));
  EXPECT_EQ(h.controller().state().phase, RunPhase::stopped);
  // The countdown began at 12 s, three seconds after the stop, and ran down close to its end
  // before the kill ended the run.
  ASSERT_FALSE(counts.empty()) << "no countdown was shown";
  EXPECT_GE(*counts.rbegin(), 11);
  EXPECT_LE(*counts.rbegin(), 12);
  EXPECT_LE(*counts.begin(), 2);
  EXPECT_GE(counts.size(), 8u);
  EXPECT_GE(took, 14.0) << "the run ended before its grace was up";
  EXPECT_EQ(h.textOf("pill-label"), "Run Benchmark");
  EXPECT_FALSE(testing::running(*pid)) << "the worker lives on";
}

}  // namespace
}  // namespace zentrik
