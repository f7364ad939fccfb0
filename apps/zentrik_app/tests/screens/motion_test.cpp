// The animation state stepped by hand through a ticker the test drives.
#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "event_pump.h"
#include "manual_ticker.h"
#include "screens/motion/motion.h"
#include "state/home/home_helpers.h"

namespace zentrik {
namespace {

using namespace std::chrono_literals;

class MotionTest : public ::testing::Test {
 protected:
  MotionTest() : motion(tickers.factory(), palette(), 34, seededRandom(7)) {
    heard = motion.listen([this] { ++notifications; });
  }

  testing::ManualTicker& ticker() { return tickers.ticker(); }
  // Frames of `frame` seconds until the ticker stops or `limit` seconds have passed; whether it
  // stopped.
  bool runUntilStill(double limit = 10, double frame = 1.0 / 60) {
    for (double t = 0; t < limit; t += frame) {
      if (!ticker().advance(frame)) return true;
    }
    return !motion.ticking();
  }

  testing::ManualTickers tickers;
  Motion motion;
  int notifications = 0;
  Subscription heard;
};

TEST_F(MotionTest, APokeWithNothingMovingRunsOneFrameAndStopsWithTheClockStill) {
  EXPECT_FALSE(motion.hot());
  motion.poke();
  EXPECT_TRUE(motion.ticking());
  EXPECT_EQ(notifications, 1);
  EXPECT_TRUE(ticker().advance(0));  // the first frame after a start is at the same clock
  EXPECT_FALSE(motion.ticking());
  EXPECT_EQ(notifications, 2);
  EXPECT_EQ(motion.now, 0);
  // Animated time: a flash moves the clock only while it runs, and the clock resumes from there.
  motion.flash("k", 0xFF000000, 0xFFFFFFFF, 0.2);
  ASSERT_TRUE(runUntilStill());
  const double stoodAt = motion.now;
  EXPECT_NEAR(stoodAt, 0.25, 1.0 / 60 + 1e-9);
  motion.poke();
  ticker().advance(0);
  EXPECT_FALSE(motion.ticking());
  EXPECT_EQ(motion.now, stoodAt);
}

TEST_F(MotionTest, ALongGapStepsByATenthOfASecond) {
  motion.setProgressTarget(100);
  ticker().advance(0);
  EXPECT_EQ(motion.progress, 0);
  ticker().advance(0.5);
  EXPECT_DOUBLE_EQ(motion.now, 0.5);
  EXPECT_NEAR(motion.progress, 100 * (1 - std::exp(-5 * 0.1)), 1e-9);
  EXPECT_DOUBLE_EQ(motion.lastFrame, 0.5);
}

TEST_F(MotionTest, WhileInactiveFramesCloserThanAFifteenthAreSkipped) {
  motion.inactive = true;
  motion.setProgressTarget(100);
  ticker().advance(0);
  const int before = notifications;
  ticker().advance(0.0656);  // 1/15 s less 1 ms is 0.06567
  EXPECT_DOUBLE_EQ(motion.now, 0.0656);
  EXPECT_EQ(motion.lastFrame, 0);
  EXPECT_EQ(motion.progress, 0);
  EXPECT_EQ(notifications, before);
  ticker().advance(0.0001);  // 0.0657 after the last handled frame
  EXPECT_DOUBLE_EQ(motion.lastFrame, 0.0657);
  EXPECT_GT(motion.progress, 0);
  EXPECT_EQ(notifications, before + 1);
  motion.inactive = false;
  ticker().advance(0.01);
  EXPECT_DOUBLE_EQ(motion.lastFrame, 0.0757);
}

TEST_F(MotionTest, AHiddenWindowsPokeNotifiesWithoutStartingTheTicker) {
  motion.hidden = true;
  motion.flash("k", 0xFF000000, 0xFFFFFFFF, 1);
  EXPECT_FALSE(motion.ticking());
  EXPECT_EQ(notifications, 1);
  motion.hidden = false;
  motion.poke();  // the poke on show starts it
  EXPECT_TRUE(motion.ticking());
}

TEST_F(MotionTest, FlashesLastAtLeastAFiftiethAndLingerAfterTheirEnd) {
  motion.flash("zero", 0xFF000000, 0xFFFFFFFF, 0);
  EXPECT_DOUBLE_EQ(motion.flashes.at("zero").seconds, 0.05);
  EXPECT_EQ(motion.flashColor("zero"), 0xFF000000u);
  ticker().advance(0);
  ticker().advance(0.025);
  const Argb half = lerpColor(0xFF000000, 0xFFFFFFFF, easeOutCubic(0.5));
  EXPECT_EQ(motion.flashColor("zero"), half);
  ticker().advance(0.035);  // 0.06: past its end, still there, at the end colour
  EXPECT_EQ(motion.flashColor("zero"), 0xFFFFFFFFu);
  ticker().advance(0.03);  // 0.09
  EXPECT_TRUE(motion.flashes.count("zero"));
  ticker().advance(0.02);  // 0.11: 0.05 after its end
  EXPECT_FALSE(motion.flashColor("zero").has_value());
  EXPECT_FALSE(motion.flashColor("never").has_value());
  // A new flash of a key replaces the running one; dropping one removes it without a poke.
  motion.flash("k", 0xFF111111, 0xFF222222, 1);
  motion.flash("k", 0xFF333333, 0xFF444444, 1);
  EXPECT_EQ(motion.flashColor("k"), 0xFF333333u);
  const int before = notifications;
  motion.dropFlash("k");
  EXPECT_EQ(notifications, before);
  EXPECT_TRUE(motion.flashes.empty());
}

TEST_F(MotionTest, ProgressTargetsClampToAPercentage) {
  const std::pair<double, double> cases[] = {{140, 100}, {-5, 0}, {42.5, 42.5}, {std::nan(""), 0}};
  for (const auto& [in, out] : cases) {
    motion.setProgressTarget(in);
    EXPECT_EQ(motion.progressTarget, out) << in;
  }
}

TEST_F(MotionTest, EnergyFollowsThePaceOfProgressAndSlowsAfterAPause) {
  motion.running = true;
  motion.poke();
  ticker().advance(0);
  motion.setProgressTarget(0);
  struct Step {
    double after, percent, energyTarget;
  };
  const Step steps[] = {
      {0.5, 1, 1},     // a point in 0.5 s: the best pace yet
      {0.5, 2, 1},     // the same pace
      {1.0, 3, 0.5},   // half the pace
      {0.5, 10, 0.5},  // jumps of 3 points or more are not counted
  };
  for (const Step& step : steps) {
    ticker().advance(step.after);
    motion.setProgressTarget(step.percent);
    EXPECT_DOUBLE_EQ(motion.energyTarget, step.energyTarget) << step.percent;
  }
  EXPECT_DOUBLE_EQ(motion.peakRate, 2);
  const double countedAt = motion.rateAt;
  for (int i = 0; i < 6; ++i) ticker().advance(0.1);
  EXPECT_NEAR(motion.now - countedAt, 1.1, 1e-9);
  EXPECT_DOUBLE_EQ(motion.energyTarget, 0.5);
  ticker().advance(0.2);  // 1.3 s since the last counted point
  EXPECT_DOUBLE_EQ(motion.energyTarget, 0.12);
  EXPECT_GT(motion.energy, 0.3);
  EXPECT_LE(motion.energy, 1.0);
  // A new run starts the pace over.
  motion.resetRun();
  EXPECT_EQ(motion.energyTarget, 0);
  EXPECT_EQ(motion.peakRate, 1e-9);
  EXPECT_FALSE(motion.progressSample.has_value());
  EXPECT_EQ(motion.progress, 0);
}

TEST_F(MotionTest, ParticlesDriftOnlyWithEnergyAndNotUnderReducedMotion) {
  ASSERT_EQ(motion.particles.size(), 26u);
  for (const Particle& p : motion.particles) {
    EXPECT_GE(p.depth, 0.25);
    EXPECT_LT(p.depth, 1.0);
    EXPECT_GE(p.y, 4);
    EXPECT_LT(p.y, 34 - 4);
  }
  const auto xs = [&] {
    std::vector<double> out;
    for (const Particle& p : motion.particles) out.push_back(p.x);
    return out;
  };
  const std::vector<double> start = xs();
  motion.running = true;
  motion.reduceMotion = true;
  motion.poke();
  for (int i = 0; i < 10; ++i) ticker().advance(0.05);
  EXPECT_EQ(motion.energy, 0);
  EXPECT_EQ(xs(), start);
  motion.reduceMotion = false;
  for (int i = 0; i < 10; ++i) ticker().advance(0.05);
  EXPECT_GE(motion.energy, 0.3);
  const std::vector<double> moved = xs();
  for (std::size_t i = 0; i < moved.size(); ++i) EXPECT_NE(moved[i], start[i]) << i;
  // After the run the field slows down to a stop and the ticker ends.
  motion.running = false;
  EXPECT_TRUE(runUntilStill(20));
  EXPECT_EQ(motion.energy, 0);
}

TEST_F(MotionTest, TrendColumnsRiseOneAfterAnother) {
  motion.setTrend({10, 20, 30, 1}, true);
  ASSERT_EQ(motion.trend.size(), 4u);
  EXPECT_EQ(motion.trendRiseAt, 0.05);
  EXPECT_EQ(motion.trend[0].height, 2);
  EXPECT_EQ(motion.trend[3].height, 1);  // a stub is never above its target
  EXPECT_DOUBLE_EQ(motion.trend[2].delay, 0.07);
  ticker().advance(0);
  ticker().advance(0.05 + 0.035);  // column 1's start
  EXPECT_GT(motion.trend[0].height, 2);
  EXPECT_EQ(motion.trend[1].height, 2);
  EXPECT_EQ(motion.trend[2].height, 2);
  ticker().advance(0.42);  // just past 0.45 after column 0's start
  EXPECT_EQ(motion.trend[0].height, 10);
  EXPECT_LT(motion.trend[1].height, 20);
  EXPECT_GT(motion.trend[1].height, 2);
  EXPECT_TRUE(motion.trendRiseAt.has_value());
  ticker().advance(0.11);  // past column 3's end, 0.605
  for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(motion.trend[i].height, motion.trend[i].target);
  EXPECT_FALSE(motion.trendRiseAt.has_value());
  EXPECT_TRUE(runUntilStill());
  // Without a rise the columns stand at their heights at once.
  motion.setTrend({5, 6}, false);
  EXPECT_EQ(motion.trend[1].height, 6);
  EXPECT_FALSE(motion.trendRiseAt.has_value());
}

TEST_F(MotionTest, SetUnitsIgnoresTheSameListAndDropsRemovedChips) {
  EXPECT_EQ(motion.chips.size(), 3u);
  motion.setActiveUnit(std::string("gpu"));
  ASSERT_EQ(motion.activeUnit, "gpu");
  ASSERT_TRUE(runUntilStill());
  const int before = notifications;
  motion.setUnits(defaultUnits());
  EXPECT_EQ(notifications, before);
  EXPECT_FALSE(motion.ticking());
  // Same ids, a new name: applied.
  std::vector<Unit> renamed = defaultUnits();
  renamed[1].name = "GPU 2";
  motion.setUnits(renamed);
  EXPECT_EQ(motion.units[1].name, "GPU 2");
  EXPECT_EQ(motion.activeUnit, "gpu");
  EXPECT_EQ(notifications, before + 1);
  // The active unit removed: its chip goes, and the highlight with it.
  motion.setUnits({renamed[0], renamed[2]});
  EXPECT_EQ(motion.chips.count("gpu"), 0u);
  EXPECT_EQ(motion.unitKinds.count("gpu"), 0u);
  EXPECT_FALSE(motion.activeUnit.has_value());
  // A unit that is not a chip cannot be active.
  motion.setActiveUnit(std::string("tpu"));
  EXPECT_FALSE(motion.activeUnit.has_value());
}

TEST_F(MotionTest, ColoursSnapToTheirTargetsSoTheTickerStops) {
  const Palette& p = palette();
  motion.setActiveUnit(std::string("npu"));
  motion.setUnitColor(unitColor("npu"));
  const ChipColors& chip = motion.chips.at("npu");
  EXPECT_EQ(chip.borderTarget, 0xFF69F0AEu);
  EXPECT_EQ(chip.fillTarget, lerpColor(p.surface, 0xFF69F0AE, 0.16));
  EXPECT_EQ(motion.chips.at("cpu").textTarget, p.dim);
  motion.hover = true;
  ASSERT_TRUE(runUntilStill());
  EXPECT_FALSE(motion.hot());
  EXPECT_EQ(motion.unitColor, 0xFF69F0AEu);
  EXPECT_EQ(motion.buttonColor, p.buttonHover);
  EXPECT_TRUE(chip.settled());
  EXPECT_EQ(chip.text, 0xFF69F0AEu);
  // A press shows the pressed colour until its time is up, then eases back.
  motion.hover = false;
  motion.pressedUntil = motion.now + 0.18;
  motion.poke();
  for (int i = 0; i < 10; ++i) ticker().advance(1.0 / 60);
  EXPECT_LT(motion.buttonColor & 0xFF, p.buttonHover & 0xFF);  // on its way to buttonDown
  ASSERT_TRUE(runUntilStill());
  EXPECT_EQ(motion.buttonColor, p.buttonIdle);
}

TEST_F(MotionTest, ARunKeepsTheTickerGoingAndALapsedArmFadesTheLabel) {
  motion.running = true;
  motion.armedUntil = 0.3;
  motion.poke();
  ticker().advance(0);
  EXPECT_TRUE(motion.armedShown);
  for (int i = 0; i < 30; ++i) ticker().advance(1.0 / 60);
  EXPECT_FALSE(motion.armedShown);
  ASSERT_TRUE(motion.flashes.count("btntext"));
  EXPECT_EQ(motion.flashes.at("btntext").from, palette().text);
  EXPECT_EQ(motion.flashes.at("btntext").to, palette().muted);
  for (int i = 0; i < 120; ++i) ticker().advance(1.0 / 60);
  EXPECT_TRUE(motion.ticking());
  // While running, the active chip's outline breathes towards white.
  motion.setActiveUnit(std::string("cpu"));
  for (int i = 0; i < 10; ++i) ticker().advance(1.0 / 60);
  const double pulse = (std::sin(3.2 * motion.now) + 1) / 2;
  EXPECT_EQ(motion.chips.at("cpu").borderTarget, lerpColor(0xFF4FC3F7, kWhite, 0.22 * pulse));
}

TEST_F(MotionTest, BurstSparksAgeOutAndCountUpEndsOnce) {
  motion.burst(0xFF4FC3F7, 30, 1.15);
  ASSERT_EQ(motion.sparks.size(), 30u);
  for (const Spark& s : motion.sparks) {
    EXPECT_DOUBLE_EQ(s.y, 17);
    EXPECT_GE(s.x, 312 * 0.15);
    EXPECT_LT(s.x, 312 * 0.85);
    EXPECT_GE(s.life, 0.6);
    EXPECT_LT(s.life, 1.3);
  }
  int done = 0;
  motion.countUp = CountUp{motion.now, 1.1, 12.3};
  motion.onCountUpDone = [&] {
    ++done;
    motion.flash("processor", 0xFF3B9BFF, 0xFFF4F5F7, 1.0);  // a write from inside the frame
  };
  ticker().advance(0);
  for (int i = 0; i < 65; ++i) ticker().advance(1.0 / 60);  // 1.083 s
  EXPECT_EQ(done, 0);
  ticker().advance(1.0 / 60);
  ticker().advance(1.0 / 60);
  EXPECT_EQ(done, 1);
  EXPECT_FALSE(motion.countUp.has_value());
  ASSERT_TRUE(runUntilStill());
  EXPECT_TRUE(motion.sparks.empty());
  EXPECT_EQ(done, 1);
}

TEST_F(MotionTest, NotificationsInsideAFrameOrAPaintComeOnceAfterIt) {
  {
    Motion::PaintGuard painting(motion);
    motion.poke();
    motion.flash("a", 0xFF000000, 0xFFFFFFFF, 1);
    EXPECT_EQ(notifications, 0);
  }
  ASSERT_TRUE(testing::pumpUntil([&] { return notifications > 0; }));
  testing::pumpFor(20ms);
  EXPECT_EQ(notifications, 1);
  // A listener that pokes from inside the frame's notification is told again once, afterwards.
  int pokesFromListener = 0;
  Subscription poking = motion.listen([&] {
    if (pokesFromListener++ == 0) motion.poke();
  });
  const int before = notifications;
  ticker().advance(0.01);
  EXPECT_EQ(notifications, before + 1);
  ASSERT_TRUE(testing::pumpUntil([&] { return notifications == before + 2; }));
  testing::pumpFor(20ms);
  EXPECT_EQ(notifications, before + 2);
}

TEST(MotionRandom, SeededSourcesRepeatAndTheProductsDoesNot) {
  testing::ManualTickers a, b, c, d;
  const Motion first(a.factory(), palette(), 20, seededRandom(3));
  const Motion second(b.factory(), palette(), 20, seededRandom(3));
  const Motion third(c.factory(), palette(), 20);
  const Motion fourth(d.factory(), palette(), 20);
  for (std::size_t i = 0; i < first.particles.size(); ++i) {
    EXPECT_EQ(first.particles[i].x, second.particles[i].x);
    EXPECT_LT(first.particles[i].y, 20 - 4);
  }
  bool differ = false;
  for (std::size_t i = 0; i < third.particles.size(); ++i)
    differ = differ || third.particles[i].x != fourth.particles[i].x;
  EXPECT_TRUE(differ);
}

TEST(TimerFrameTicker, FramesStartAtZeroAndStopWhenStopped) {
  std::vector<std::chrono::microseconds> frames;
  TimerFrameTicker ticker([&](std::chrono::microseconds elapsed) { frames.push_back(elapsed); });
  EXPECT_FALSE(ticker.isActive());
  ticker.start();
  ASSERT_TRUE(testing::pumpUntil([&] { return frames.size() >= 3; }));
  ticker.stop();
  EXPECT_EQ(frames[0].count(), 0);
  EXPECT_GT(frames[2], frames[1]);
  const std::size_t seen = frames.size();
  testing::pumpFor(60ms);
  EXPECT_EQ(frames.size(), seen);
  // A new start counts from zero again.
  ticker.start();
  ASSERT_TRUE(testing::pumpUntil([&] { return frames.size() > seen; }));
  EXPECT_EQ(frames[seen].count(), 0);
}

TEST(MotionOnTheTimer, RunsWhileSomethingMovesAndThenStops) {
  Motion motion(timerTickers(), palette(), 34);
  motion.poke();
  EXPECT_TRUE(motion.ticking());
  ASSERT_TRUE(testing::pumpUntil([&] { return !motion.ticking(); }));
  EXPECT_EQ(motion.now, 0);
  motion.flash("k", 0xFF000000, 0xFFFFFFFF, 0.1);
  ASSERT_TRUE(testing::pumpUntil([&] { return !motion.ticking(); }));
  EXPECT_GE(motion.now, 0.15);
  EXPECT_TRUE(motion.flashes.empty());
}

TEST(MotionKeys, BarKeysJoinRowAndUnitWithANul) {
  const std::string key = Motion::barKey("peak", "cpu");
  EXPECT_EQ(key, std::string("peak\0cpu", 8));
  EXPECT_NE(Motion::barKey("a", "bc"), Motion::barKey("ab", "c"));
}

}  // namespace
}  // namespace zentrik
