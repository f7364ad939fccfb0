// One card's box attempt: fractional counting at the window's edges, the waits, the result map
// and the stop checks, over an in-process session whose inferences take a known time.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <thread>

#include "box_attempt.h"
#include "base/errors.h"
#include "arrays/npz.h"
#include "test_support.h"

namespace zentrik {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;

TEST(BoxCounting, EachRunAddsTheFractionInsideTheWindow) {
  const BoxWindow w{1000000, 2000000};
  const struct {
    const char* what;
    std::vector<BoxRun> runs;
    double iters;
  } cases[] = {
      {"straddles the start", {{999000, 1001000}}, 0.5},
      {"straddles the end", {{1998000, 2002000}}, 0.5},
      {"wholly inside", {{1100000, 1200000}, {1200000, 1300000}}, 2.0},
      {"before and after", {{900000, 1000000}, {2000000, 2100000}}, 0.0},
      {"longer than the window", {{500000, 2500000}}, 0.5},
      {"no duration", {{1500000, 1500000}}, 0.0},
      {"a whole card's loop",
       {{999000, 1001000}, {1001000, 1500000}, {1500000, 1998000}, {1998000, 2002000}},
       3.0},
  };
  for (const auto& c : cases) EXPECT_DOUBLE_EQ(itersInWindow(c.runs, w), c.iters) << c.what;
}

// A session whose inferences sleep for a set time and answer y = scale·x.
class TimedSession : public Session {
 public:
  explicit TimedSession(std::chrono::microseconds runTime, double scale = 1.0)
      : runTime_(runTime), scale_(scale) {}

  std::function<void()> afterRun;  // called after every inference
  std::function<void()> onClose;
  std::atomic<int> runs{0};

  ArrayMap prepare(const ArrayMap& inputs) override {
    ArrayMap out;
    for (const auto& [name, a] : inputs) out.set(name, a.astype(DType::float32));
    return out;
  }
  ArrayMap predict(const ArrayMap& inputs) override {
    std::this_thread::sleep_for(runTime_);
    ++runs;
    const NDArray& x = inputs.at("x");
    NDArray y = NDArray::zeros(DType::float32, x.shape());
    for (size_t i = 0; i < x.size(); ++i) y.setDouble(i, scale_ * x.getDouble(i));
    ArrayMap out;
    out.set("y", y);
    if (afterRun) afterRun();
    return out;
  }
  std::vector<ArrayMap> predictBatch(const std::vector<ArrayMap>&) override {
    throw UnsupportedError("no batches");
  }
  TimedLoopResult timedLoop(const TimedLoopArgs&) override { throw UnsupportedError("no loop"); }
  std::optional<double> concurrencyIps(const ArrayMap&, int64_t, int64_t,
                                       const StopQuery&) override {
    return std::nullopt;
  }
  std::optional<std::pair<double, double>> contentionIps(Session&, const ArrayMap&, const ArrayMap&,
                                                         int64_t, const StopQuery&) override {
    return std::nullopt;
  }
  void close() override {
    if (onClose) onClose();
    onClose = nullptr;
  }

 private:
  std::chrono::microseconds runTime_;
  double scale_;
};

class BoxMeasure : public ::testing::Test {
 protected:
  // Workload "w": x of four values, with a reference y = x and 1e9 operations unless told.
  std::unique_ptr<Workload> workload(bool reference = true, std::optional<double> flops = 1e9) {
    auto w = std::make_unique<Workload>();
    w->id = "w";
    w->flops = flops;
    w->gate = {{"min_snr_db", 40.0}};
    ArrayMap inputs;
    inputs.set("x", NDArray::fromVector(DType::float32, {1, 4}, std::vector<float>{1, -2, 3, 4}));
    w->inputsPath = dir_.file("inputs.npz");
    writeNpz(w->inputsPath, inputs);
    if (reference) {
      ArrayMap ref;
      ref.set("y", inputs.at("x"));
      w->referencePath = dir_.file("reference.npz");
      writeNpz(*w->referencePath, ref);
    }
    return w;
  }
  // An armed callback that hands out the window [now + startInUs, + lengthUs) and counts its
  // calls.
  ArmedCallback windowIn(int64_t startInUs, int64_t lengthUs) {
    return [this, startInUs, lengthUs] {
      ++armedCalls_;
      const int64_t start = nowUs() + startInUs;
      return BoxWindow{start, start + lengthUs};
    };
  }

  TempDir dir_;
  int armedCalls_ = 0;
};

TEST_F(BoxMeasure, WarmsUpThenCountsTheWindowAndJudgesTheLastOutputs) {
  TimedSession session(5ms);
  auto w = workload();
  const int64_t began = nowUs();
  const Json r = boxMeasure(session, *w, windowIn(50000, 200000), {});
  EXPECT_EQ(armedCalls_, 1);
  EXPECT_GE(nowUs() - began, 500000 + 50000 + 200000);
  const double iters = r.at("iters_in_window").get<double>();
  // At most one 5 ms inference per 5 ms of the window; a loaded machine runs fewer.
  EXPECT_GT(iters, 0.0);
  EXPECT_LE(iters, 40.5);
  EXPECT_EQ(r.at("window_s"), 0.2);
  EXPECT_DOUBLE_EQ(r.at("ips").get<double>(), iters / 0.2);
  EXPECT_DOUBLE_EQ(r.at("tops").get<double>(), 1e9 * iters / 0.2 / 1e12);
  // The card stops waiting 2 ms before the start, so its first inference overlaps it; a loaded
  // machine may wake it later, never earlier.
  EXPECT_GT(r.at("start_lag_ms").get<double>(), -5.0);
  EXPECT_LT(r.at("start_lag_ms").get<double>(), 200.0);
  EXPECT_EQ(r.at("gate_pass"), true);
}

TEST_F(BoxMeasure, WorkloadsWithoutCountsReferencesOrMatchingOutputs) {
  const struct {
    const char* what;
    bool reference;
    std::optional<double> flops;
    double scale;
    Json tops;  // null: some positive figure
    Json gate;
  } cases[] = {
      {"no operation count", true, std::nullopt, 1.0, 0.0, true},
      {"no reference", false, 1e9, 1.0, nullptr, nullptr},
      {"outputs that miss the gate", true, 1e9, 1.5, nullptr, false},
  };
  for (const auto& c : cases) {
    TimedSession session(1ms, c.scale);
    auto w = workload(c.reference, c.flops);
    const Json r = boxMeasure(session, *w, windowIn(0, 20000), {});
    if (c.tops.is_null()) {
      EXPECT_GT(r.at("tops").get<double>(), 0.0) << c.what;
    } else {
      EXPECT_TRUE(r.at("tops").is_number_float()) << c.what;
      EXPECT_EQ(r.at("tops"), c.tops) << c.what;
    }
    EXPECT_EQ(r.at("gate_pass"), c.gate) << c.what;
  }
}

TEST_F(BoxMeasure, AWindowThatHasBegunIsCountedAtOnceWithAPositiveLag) {
  TimedSession session(1ms);
  auto w = workload();
  const Json r = boxMeasure(session, *w, windowIn(-30000, 60000), {});
  EXPECT_GE(r.at("start_lag_ms").get<double>(), 29.0);
  EXPECT_LE(r.at("iters_in_window").get<double>(), 31.0);
}

TEST_F(BoxMeasure, AnInferenceLongerThanTheWindowCountsItsShareAndEndsTheLoop) {
  TimedSession session(40ms);
  auto w = workload();
  int timedRuns = 0;
  const Json r = boxMeasure(session, *w,
                            [&] {
                              timedRuns = -session.runs.load();
                              const int64_t start = nowUs() + 3000;
                              return BoxWindow{start, start + 10000};
                            },
                            {});
  timedRuns += session.runs.load();
  EXPECT_EQ(timedRuns, 1);
  // 10 ms of a 40 ms inference (a little more time for the sleep itself).
  EXPECT_GT(r.at("iters_in_window").get<double>(), 0.15);
  EXPECT_LE(r.at("iters_in_window").get<double>(), 0.25);
}

TEST_F(BoxMeasure, AStopEndsTheAttemptAtItsCheckPoints) {
  auto w = workload();
  // During the warm-up: after at most one more inference.
  {
    TimedSession session(1ms);
    bool stop = false;
    int runsAtStop = 0;
    session.afterRun = [&] {
      if (session.runs == 2) {
        stop = true;
        runsAtStop = session.runs;
      }
    };
    EXPECT_THROW(boxMeasure(session, *w, windowIn(0, 1000), [&] { return stop; }), Stopped);
    EXPECT_LE(session.runs - runsAtStop, 1);
    EXPECT_EQ(armedCalls_, 0);
  }
  // While waiting for the window's start.
  {
    TimedSession session(1ms);
    std::atomic<bool> stop = false;
    const ArmedCallback armed = [&] {
      std::thread([&] {
        std::this_thread::sleep_for(50ms);
        stop = true;
      }).detach();
      const int64_t start = nowUs() + 60000000;
      return BoxWindow{start, start + 1000000};
    };
    const int64_t began = nowUs();
    EXPECT_THROW(boxMeasure(session, *w, armed, [&] { return stop.load(); }), Stopped);
    EXPECT_LT(nowUs() - began, 5000000);
  }
  // During counting: after the inference in progress.
  {
    TimedSession session(2ms);
    bool armed = false, stop = false;
    int runsAtArm = 0;
    session.afterRun = [&] { stop = armed; };
    EXPECT_THROW(boxMeasure(
                     session, *w,
                     [&] {
                       armed = true;
                       runsAtArm = session.runs;
                       const int64_t start = nowUs();
                       return BoxWindow{start, start + 1000000};
                     },
                     [&] { return stop; }),
                 Stopped);
    EXPECT_EQ(session.runs - runsAtArm, 1);
  }
  // But not once an inference has crossed the window's end.
  {
    TimedSession session(2ms);
    bool armed = false, stop = false;
    session.afterRun = [&] { stop = armed; };
    const Json r = boxMeasure(
        session, *w,
        [&] {
          armed = true;
          const int64_t start = nowUs() + 3000;
          return BoxWindow{start, start + 1};
        },
        [&] { return stop; });
    EXPECT_GT(r.at("iters_in_window").get<double>(), 0.0);
  }
}

TEST_F(BoxMeasure, AnEmptyWindowIsRefused) {
  TimedSession session(1ms);
  auto w = workload();
  EXPECT_THROW(boxMeasure(session, *w, windowIn(1000, 0), {}), ArgumentError);
}

// A backend whose sessions are TimedSessions that count their closes here.
class TimedBackend : public Backend {
 public:
  std::string name() const override { return "timed"; }
  std::string format() const override { return "onnx"; }
  bool available() override { return true; }
  std::optional<std::string> reason() const override { return std::nullopt; }
  const std::vector<Target>& targets() override { return targets_; }
  std::optional<Target> autoTarget(const Target&) override { return std::nullopt; }
  Json versions() override { return Json::object(); }
  std::unique_ptr<Session> load(const Variant&, const Target&) override {
    ++opened;
    auto s = std::make_unique<TimedSession>(1ms);
    s->onClose = [this] { ++closed; };
    return s;
  }
  std::optional<Json> placement(Session&) override { return std::nullopt; }

  int opened = 0;
  int closed = 0;

 private:
  std::vector<Target> targets_;
};

TEST_F(BoxMeasure, TheDefaultMeasureClosesItsSessionOnEveryPath) {
  auto w = workload();
  const Variant v;
  const Target t;
  for (const bool fail : {false, true}) {
    TimedBackend backend;
    const ArmedCallback armed = [&]() -> BoxWindow {
      EXPECT_EQ(backend.closed, 0) << "closed before the attempt ended";
      if (fail) throw StateError("no window");
      const int64_t start = nowUs();
      return {start, start + 5000};
    };
    if (fail) {
      EXPECT_THROW(defaultBoxMeasure(backend, t, *w, v, armed, {}), StateError);
    } else {
      EXPECT_TRUE(defaultBoxMeasure(backend, t, *w, v, armed, {}).contains("gate_pass"));
    }
    EXPECT_EQ(backend.opened, 1);
    EXPECT_EQ(backend.closed, 1);
  }
}

}  // namespace
}  // namespace zentrik
