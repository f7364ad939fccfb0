// The real zentrik on the test's own Xvfb with a measuring worker that hangs at its start (it
// never answers, ignores SIGTERM, "quit" and the end of its input), driven from outside with
// xdotool: Ctrl+Q during the run, Ctrl+Q while the run stops, and a stop by Escape twice. Each ends
// within its own bound (the exit wait of quitting, the stop's 15 s grace), far below the worker's
// one-minute start limit, and leaves neither the worker nor its watchdog behind.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "hung_worker.h"
#include "install_consent.h"
#include "test_support.h"
#include "x_session.h"

namespace zentrik {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::ChildProcess;
using testing::ChildStreams;
using testing::keys;
using testing::numberAfter;
using testing::pollFor;
using testing::ProgramRun;
using testing::TempDir;
using testing::titleOf;
using testing::windowOf;
using testing::xdotool;

// What the product promises: a closed executor's worker has 5 s to exit before it is killed, and
// a stopped run's worker 15 s (its stop polled every 50 ms). The margins are for a loaded machine;
// the worker's start limit, which ended both before, is a minute.
constexpr auto kQuitBound = 5s + 7s;
constexpr auto kStopBound = 15s + 50ms + 8s;

double secondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

class HungWorkerWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ZK_REQUIRE_PYTHON();
    fs::create_directories(runtime());
    fs::permissions(runtime(), fs::perms::owner_all);
    worker_ = testing::writeHungWorker(fs::absolute(root_.path()).string());
    acceptTerms(data());
  }

  std::string data() const { return fs::absolute(root_.file("data")).string(); }
  std::string runtime() const { return fs::absolute(root_.file("run")).string(); }

  std::vector<std::string> environment() const {
    return testing::environmentWith({
        {"ZENTRIK_DATA", data()},
        {"ZENTRIK_NO_BROWSER", "1"},
        {"ZENTRIK_QUICK", "1"},
        {"ZENTRIK_BACKENDS", "onnxruntime"},
        {"ZENTRIK_WORKER", worker_},
        {"ZENTRIK_WORKLOADS", std::nullopt},
        {"XDG_RUNTIME_DIR", runtime()},
        {"QT_SCALE_FACTOR", std::nullopt},
    });
  }

  // Starts the program, waits for its window, presses Enter and waits for the run's worker and
  // its watchdog. The run's title reads "Zentrik — 0%" from then on, as the worker never answers.
  void startRun() {
    app_.emplace(
        std::vector<std::string>{ZENTRIK_PROGRAM},
        ChildStreams{.outFile = root_.file("zentrik.out"), .errFile = root_.file("zentrik.err")},
        environment());
    ASSERT_TRUE(app_->started());
    const auto found = windowOf(*app_);
    ASSERT_TRUE(found) << "no window";
    window_ = *found;
    keys(window_, {"Return"});
    ASSERT_TRUE(pollFor<bool>(testing::kWait,
                              [&]() -> std::optional<bool> {
                                if (titleOf(window_).rfind("Zentrik \u2014 ", 0) != 0)
                                  return std::nullopt;
                                return true;
                              }))
        << "the run did not start; title " << titleOf(window_);
    runSeen_ = std::chrono::steady_clock::now();
    const auto pid = pollFor<pid_t>(90s, [&]() -> std::optional<pid_t> {
      const std::vector<pid_t> found = testing::processesWithArgument(worker_);
      if (found.empty()) return std::nullopt;
      return found.front();
    });
    ASSERT_TRUE(pid) << "the worker was never started";
    workerPid_ = *pid;
    const auto watchdog = pollFor<pid_t>(testing::kWait, [&] { return testing::watchdogOf(*pid); });
    ASSERT_TRUE(watchdog) << "the worker has no watchdog";
    watchdogPid_ = *watchdog;
  }

  // Escape twice, once the presses of the run's first 0.6 s, which are ignored, are behind: the
  // first arms the stop, the second asks for it.
  void stopByEscape() {
    ASSERT_TRUE(pollFor<bool>(testing::kWait, [&]() -> std::optional<bool> {
      if (secondsSince(runSeen_) < 1.0) return std::nullopt;
      return true;
    }));
    keys(window_, {"Escape", "Escape"});
  }

  // Ctrl+Q: the program ends with 0 within the quitting bound.
  void quitInBound() {
    keys(window_, {"ctrl+q"});
    const auto pressed = std::chrono::steady_clock::now();
    const std::optional<int> status = app_->wait(kQuitBound);
    ASSERT_TRUE(status) << "zentrik did not end within " << kQuitBound.count() << " s of Ctrl+Q";
    EXPECT_EQ(testing::exitCodeOf(*status), 0);
    RecordProperty("quit_seconds", std::to_string(secondsSince(pressed)));
  }

  // Neither the worker nor its watchdog is left (a zombie not yet reaped counts as gone).
  void expectNothingLeft() {
    EXPECT_FALSE(testing::running(workerPid_)) << "the worker " << workerPid_ << " is left";
    EXPECT_TRUE(pollFor<bool>(testing::kWait,
                              [&]() -> std::optional<bool> {
                                if (testing::running(watchdogPid_)) return std::nullopt;
                                return true;
                              }))
        << "the watchdog " << watchdogPid_ << " is left";
    EXPECT_TRUE(testing::processesWithArgument(worker_).empty());
  }

  TempDir root_;
  std::string worker_;
  std::optional<ChildProcess> app_;
  std::uint32_t window_ = 0;
  std::chrono::steady_clock::time_point runSeen_;  // when the title first showed the run
  pid_t workerPid_ = 0;
  pid_t watchdogPid_ = 0;
};

TEST_F(HungWorkerWindowTest, CtrlQDuringTheRunEndsTheProgramWithinTheExitWait) {
  ASSERT_NO_FATAL_FAILURE(startRun());
  ASSERT_NO_FATAL_FAILURE(quitInBound());
  expectNothingLeft();
}

TEST_F(HungWorkerWindowTest, CtrlQWhileTheRunStopsEndsTheProgramWithinTheExitWait) {
  ASSERT_NO_FATAL_FAILURE(startRun());
  ASSERT_NO_FATAL_FAILURE(stopByEscape());
  ASSERT_NO_FATAL_FAILURE(quitInBound());
  expectNothingLeft();
}

TEST_F(HungWorkerWindowTest, EscapeTwiceEndsTheRunWithinTheStopsGrace) {
  ASSERT_NO_FATAL_FAILURE(startRun());
  ASSERT_NO_FATAL_FAILURE(stopByEscape());
  const auto stopped = std::chrono::steady_clock::now();
  // The run has ended when the title drops its percentage (a stopped run has no score).
  const bool ended = pollFor<bool>(kStopBound, [&]() -> std::optional<bool> {
                       if (titleOf(window_) != "Zentrik") return std::nullopt;
                       return true;
                     }).has_value();
  ASSERT_TRUE(ended) << "the run did not end within " << kStopBound.count() / 1000.0
                     << " s of the stop; title " << titleOf(window_);
  RecordProperty("stop_seconds", std::to_string(secondsSince(stopped)));
  EXPECT_FALSE(testing::running(workerPid_)) << "the run ended, its worker lives on";
  ASSERT_NO_FATAL_FAILURE(quitInBound());
  expectNothingLeft();
}

}  // namespace
}  // namespace zentrik
