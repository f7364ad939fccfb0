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
  std::vector<BoxRun> record;  // every inference's sleep, on the nowUs clock

  ArrayMap prepare(const ArrayMap& inputs) override {
    ArrayMap out;
    for (const auto& [name, a] : inputs) out.set(name, a.astype(DType::float32));
    return out;
  }
  ArrayMap predict(const ArrayMap& inputs) override {
    const int64_t began = nowUs();
    std::this_thread::sleep_for(runTime_);
    record.push_back({began, nowUs()});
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

// The lead and length of the window that the application hands out in a box stage.
constexpr int64_t kStageLeadUs = 500000;
constexpr int64_t kStageWindowUs = 5000000;

TEST_F(BoxMeasure, WarmsUpThenCountsTheWindowAndJudgesTheLastOutputs) {
  TimedSession session(5ms);
  auto w = workload();
  size_t warmupRuns = 0;
  BoxWindow window;
  const ArmedCallback armed = [&] {
    warmupRuns = session.record.size();
    window = windowIn(kStageLeadUs, kStageWindowUs)();
    return window;
  };
  const int64_t began = nowUs();
  const Json r = boxMeasure(session, *w, armed, {});
  const int64_t ended = nowUs();
  EXPECT_EQ(armedCalls_, 1);
  ASSERT_GE(warmupRuns, 3u);
  EXPECT_GE(window.startUs - began, 500000 + kStageLeadUs);
  // The timed inferences run back to back from just before the window's start until the first
  // one that ends at or after its end; a loaded machine may wake the card late, never early.
  const std::vector<BoxRun> timed(session.record.begin() + static_cast<long>(warmupRuns),
                                  session.record.end());
  ASSERT_FALSE(timed.empty());
  EXPECT_GE(timed.front().beginUs, window.startUs - 2000);
  for (size_t i = 1; i < timed.size(); ++i) EXPECT_GE(timed[i].beginUs, timed[i - 1].endUs);
  for (size_t i = 0; i + 1 < timed.size(); ++i) EXPECT_LT(timed[i].endUs, window.endUs) << i;
  EXPECT_GE(ended, window.endUs);
  // What is counted is what ran inside the window: some of it, and no more than one 5 ms
  // inference per 5 ms.
  const double iters = r.at("iters_in_window").get<double>();
  EXPECT_GT(iters, 0.0);
  EXPECT_LE(iters, kStageWindowUs / 5000.0);
  EXPECT_EQ(r.at("window_s"), 5.0);
  EXPECT_DOUBLE_EQ(r.at("ips").get<double>(), iters / 5.0);
  EXPECT_DOUBLE_EQ(r.at("tops").get<double>(), 1e9 * iters / 5.0 / 1e12);
  const double lag = r.at("start_lag_ms").get<double>();
  EXPECT_GE(lag, -2.0);
  EXPECT_LT(lag, kStageWindowUs / 1000.0);
  EXPECT_EQ(r.at("gate_pass"), true);
}

TEST_F(BoxMeasure, WorkloadsWithoutCountsReferencesOrMatchingOutputs) {
  const struct {
    const char* what;
    bool reference;
    std::optional<double> flops;
    double scale;
    Json tops;  // null: the figure the operation count gives
    Json gate;
  } cases[] = {
      {"no operation count", true, std::nullopt, 1.0, 0.0, true},
      {"no reference", false, 1e9, 1.0, nullptr, nullptr},
      {"outputs that miss the gate", true, 1e9, 1.5, nullptr, false},
  };
  for (const auto& c : cases) {
    TimedSession session(1ms, c.scale);
    auto w = workload(c.reference, c.flops);
    const Json r = boxMeasure(session, *w, windowIn(0, 200000), {});
    if (c.tops.is_null()) {
      EXPECT_DOUBLE_EQ(r.at("tops").get<double>(),
                       *c.flops * r.at("iters_in_window").get<double>() / 0.2 / 1e12)
          << c.what;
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
  TimedSession session(400ms);
  auto w = workload();
  int timedRuns = 0;
  const Json r = boxMeasure(session, *w,
                            [&] {
                              timedRuns = -session.runs.load();
                              const int64_t start = nowUs() + kStageLeadUs;
                              return BoxWindow{start, start + 100000};
                            },
                            {});
  timedRuns += session.runs.load();
  EXPECT_EQ(timedRuns, 1);
  // The one inference begins up to 2 ms before the window and lasts 400 ms: it holds the 100 ms
  // window unless the card woke late, and counts at most 100 ms of 400.
  EXPECT_GT(r.at("iters_in_window").get<double>(), 0.0);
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
  // While waiting for the window's start: at the first look at the stop after it was asked
  // (the third look since arming), with no timed inference.
  {
    TimedSession session(1ms);
    bool armedYet = false;
    int looks = 0, runsAtArm = 0;
    const ArmedCallback armed = [&] {
      armedYet = true;
      runsAtArm = session.runs;
      const int64_t start = nowUs() + 60000000;
      return BoxWindow{start, start + kStageWindowUs};
    };
    const StopQuery stop = [&] { return armedYet && ++looks >= 3; };
    EXPECT_THROW(boxMeasure(session, *w, armed, stop), Stopped);
    EXPECT_EQ(looks, 3);
    EXPECT_EQ(session.runs, runsAtArm);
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
                       return BoxWindow{start, start + kStageWindowUs};
                     },
                     [&] { return stop; }),
                 Stopped);
    EXPECT_EQ(session.runs - runsAtArm, 1);
  }
  // But not once an inference has crossed the window's end: the first timed inference here
  // ends after it, however late the card wakes.
  {
    TimedSession session(2ms);
    bool armed = false, stop = false;
    int runsAtArm = 0;
    session.afterRun = [&] { stop = armed; };
    const Json r = boxMeasure(
        session, *w,
        [&] {
          armed = true;
          runsAtArm = session.runs;
          const int64_t start = nowUs() + 3000;
          return BoxWindow{start, start + 1};
        },
        [&] { return stop; });
    EXPECT_EQ(session.runs - runsAtArm, 1);
    EXPECT_GE(r.at("iters_in_window").get<double>(), 0.0);
    EXPECT_LE(r.at("iters_in_window").get<double>(), 1.0);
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
