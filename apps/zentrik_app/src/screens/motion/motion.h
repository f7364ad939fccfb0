// The animation state of the home screen and its panels: every animated value (progress, the run
// button's, progress bar's and chips' colours, chart bars, trend columns, keyed colour flashes,
// the particle field and its sparks, the score count-up), advanced together once per frame with
// exponential easing that does not depend on the frame rate. One ticker drives it; it runs only
// while something moves, never starts while the window is hidden and handles at most about 15
// frames a second while the application is inactive. Its clock is animated time: it stands still
// while the ticker is stopped. Colours are ARGB integers. UI thread only.
#pragma once

#include <QObject>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "screens/motion/frame_ticker.h"
#include "state/base/observable.h"
#include "state/base/subscription.h"
#include "state/home/palette.h"
#include "suite/engines.h"

namespace zentrik {

// A uniform value in [0, 1) at each call.
using RandomSource = std::function<double()>;
// The product's source, seeded from the system.
RandomSource unseededRandom();
// A reproducible source, for tests and screenshots.
RandomSource seededRandom(std::uint64_t seed);

inline constexpr Argb kWhite = 0xFFFFFFFF;

struct Flash {
  Argb from;
  Argb to;
  double start;
  double seconds;  // at least 0.05
};

struct Particle {
  double x;
  double y;
  double phase;  // bob angle
  double speed;  // pixels a second at full energy
  double radius;
  double phaseSpeed;
  double depth;  // 0.25 .. 1
};

struct Spark {
  double x;
  double y;
  double vx;
  double vy;
  double age;
  double radius;
  double life;  // seconds
  Argb color;
};

struct BarMotion {
  double value = 0;
  double target = 0;
};

struct TrendColumn {
  double target;
  double delay;  // seconds after the rise begins
  double height;
};

struct ChipColors {
  Argb fill;
  Argb border;
  Argb text;
  Argb fillTarget;
  Argb borderTarget;
  Argb textTarget;

  bool settled() const {
    return fill == fillTarget && border == borderTarget && text == textTarget;
  }
  // An inactive chip: `surface` fill, `line` border, `dim` text.
  static ChipColors idle(const Palette& tokens);
};

struct CountUp {
  double start;
  double seconds;
  double value;
};

struct ProgressSample {
  double clock;
  double percent;
};

class Motion {
 public:
  // Clock (seconds) after a stop request at which the run button starts its countdown; the
  // measuring worker's grace before it is killed.
  static constexpr double kStopForceSeconds = 15.0;

  Motion(const TickerFactory& tickers, const Palette& tokens, double energyHeight,
         RandomSource random = unseededRandom());
  ~Motion();
  Motion(const Motion&) = delete;
  Motion& operator=(const Motion&) = delete;

  // The key of a live-chart bar: the row key, the character with code 0 and the unit id.
  static std::string barKey(const std::string& row, const std::string& unit);

  // Notified once per handled frame and at each poke; a notification raised inside a frame or a
  // paint comes once, after it.
  [[nodiscard]] Subscription listen(std::function<void()> fn);
  // Held by a paint that reads or writes this state: pokes meanwhile notify after it.
  class PaintGuard {
   public:
    explicit PaintGuard(Motion& motion) : motion_(motion) { ++motion_.painting_; }
    ~PaintGuard() { --motion_.painting_; }
    PaintGuard(const PaintGuard&) = delete;
    PaintGuard& operator=(const PaintGuard&) = delete;

   private:
    Motion& motion_;
  };

  // Starts the ticker unless the window is hidden, then notifies.
  void poke();
  // Starts the ticker when it is stopped, the clock resuming where it stood.
  void start();
  bool ticking() const;

  void flash(const std::string& key, Argb from, Argb to, double seconds);
  void dropFlash(const std::string& key);
  std::optional<Argb> flashColor(const std::string& key) const;
  void burst(Argb color, int count, double speed);
  void setUnits(const std::vector<Unit>& units);
  void setActiveUnit(const std::optional<std::string>& id);
  void setUnitColor(Argb color);
  void setProgressTarget(double percent);
  void setTrend(const std::vector<double>& heights, bool rise);
  void resetRun();

  // Whether anything still moves.
  bool hot() const;
  // One frame at clock `t`.
  void frame(double t);
  // Advances every animation by `dt` seconds.
  void step(double dt);

  const Palette tokens;
  RandomSource random;
  double energyHeight;
  double width = 312;
  double now = 0;
  double lastFrame = 0;
  bool running = false;
  bool stopping = false;
  bool hover = false;
  std::optional<double> stopAt;
  std::optional<double> stopForceSeconds;
  double armedUntil = 0;
  bool armedShown = false;
  bool hidden = false;
  bool inactive = false;
  bool reduceMotion = false;  // Qt 6.4 reports no such request; set by whoever knows
  std::optional<std::string> activeUnit;
  std::optional<double> runStart;
  Argb unitColor;
  Argb unitColorTarget;
  Argb buttonColor;
  Argb barColor;
  std::map<std::string, ChipColors> chips;
  std::map<std::string, std::string> unitKinds;
  std::vector<Unit> units;
  double progress = 0;
  double progressTarget = 0;
  double pressedUntil = 0;
  std::map<std::string, Flash> flashes;
  std::vector<Particle> particles;
  std::vector<Spark> sparks;
  std::map<std::string, BarMotion> bars;
  std::vector<TrendColumn> trend;
  std::optional<double> trendRiseAt;
  double energy = 0;
  std::optional<ProgressSample> progressSample;
  double rateAt = 0;
  double peakRate = 1e-9;
  double energyTarget = 0;
  double energyLevel = 0;
  std::optional<CountUp> countUp;
  std::function<void()> onCountUpDone;
  double tickBase = 0;
  bool colorsMoving = false;

 private:
  void notify();
  void notifySafely();
  void applyUnits(const std::vector<Unit>& units);
  void spawnParticles();
  void stepEnergy(double dt);

  std::unique_ptr<FrameTicker> ticker_;
  Observable<std::uint64_t> changes_;
  QObject context_;  // owns the posted notification, so none outlives this state
  bool notifyPending_ = false;
  bool inFrame_ = false;
  int painting_ = 0;
};

}  // namespace zentrik
