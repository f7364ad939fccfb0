/*
 * Advances the home screen's animated values on one clock. Setters record a target or a start time
 * and call poke(), which starts the ticker; each tick passes through frame() to step(), which
 * moves the values, and listeners are then notified. When hot() finds nothing moving, frame()
 * stops the ticker, so a newly added animated value must be reflected in hot() or it can freeze
 * midway. Start times and deadlines are readings of `now`, not of wall time.
 */
#include "screens/motion/motion.h"

#include <QTimer>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <random>

#include "state/home/home_helpers.h"

namespace zentrik {

namespace {

constexpr double kTwoPi = 2 * std::numbers::pi;
// While inactive, a frame closer than this to the last handled one is skipped (1/15 s less 1 ms).
constexpr double kInactiveFrame = 1.0 / 15 - 0.001;
constexpr double kMaxStep = 0.1;
constexpr double kFlashMinimum = 0.05;
constexpr double kFlashLinger = 0.05;
constexpr double kTrendRise = 0.45;
constexpr double kTrendStagger = 0.035;
constexpr double kTrendStub = 2;
constexpr double kEnergyPause = 1.2;
constexpr double kEnergyAfterPause = 0.12;
constexpr int kParticles = 26;

// `c` eased towards `target` by `f`, snapping to the target once no 8-bit channel moves.
Argb easeColor(Argb c, Argb target, double f) {
  if (c == target) return c;
  const Argb next = lerpColor(c, target, f);
  // Rounding can swallow a small step while the colour is still short of its target. Without the
  // snap the two would never become equal and hot() would keep the ticker running.
  return next == c ? target : next;
}

RandomSource uniformFrom(std::mt19937_64 engine) {
  // The engine is shared because std::function copies its callable; copies of one source thus
  // continue a single sequence instead of repeating it.
  auto shared = std::make_shared<std::mt19937_64>(engine);
  return [shared] { return std::uniform_real_distribution<double>(0.0, 1.0)(*shared); };
}

}  // namespace

RandomSource unseededRandom() {
  std::random_device device;
  std::seed_seq seed{device(), device(), device(), device()};
  return uniformFrom(std::mt19937_64(seed));
}

RandomSource seededRandom(std::uint64_t seed) {
  return uniformFrom(std::mt19937_64(seed));
}

ChipColors ChipColors::idle(const Palette& t) {
  return ChipColors{t.surface, t.line, t.dim, t.surface, t.line, t.dim};
}

Motion::Motion(const TickerFactory& tickers, const Palette& tokens_, double energyHeight_,
               RandomSource random_)
    : tokens(tokens_),
      random(std::move(random_)),
      energyHeight(energyHeight_),
      unitColor(tokens_.idleUnit),
      unitColorTarget(tokens_.idleUnit),
      buttonColor(tokens_.buttonIdle),
      barColor(tokens_.accent),
      ticker_(tickers([this](std::chrono::microseconds elapsed) {
        // The ticker's elapsed time restarts at zero, so `tickBase` carries the clock across
        // stops: halted at 12.5 s, it resumes at 12.5 and reads 12.516 one 16 ms tick later.
        frame(tickBase + static_cast<double>(elapsed.count()) / 1e6);
      })) {
  applyUnits(defaultUnits());
  spawnParticles();
}

Motion::~Motion() {
  ticker_->stop();
}

std::string Motion::barKey(const std::string& row, const std::string& unit) {
  std::string key = row;
  // The separator keeps pairs such as "ab" + "c" and "a" + "bc" from sharing a key.
  key.push_back('\0');
  key += unit;
  return key;
}

Subscription Motion::listen(std::function<void()> fn) {
  return changes_.watch([fn = std::move(fn)](std::uint64_t) { fn(); });
}

void Motion::notify() {
  changes_.set(changes_.get() + 1);
}

void Motion::notifySafely() {
  if (!inFrame_ && painting_ == 0) {
    notify();
    return;
  }
  if (notifyPending_) return;
  notifyPending_ = true;
  QTimer::singleShot(0, &context_, [this] {
    notifyPending_ = false;
    notify();
  });
}

void Motion::poke() {
  if (!hidden) start();
  notifySafely();
}

void Motion::start() {
  // Rebasing during a run would make the clock jump, because the active ticker keeps counting from
  // its own start.
  if (ticker_->isActive()) return;
  tickBase = now;
  // This makes the first step zero seconds long, so time spent stopped never reaches the easing.
  lastFrame = now;
  ticker_->start();
}

bool Motion::ticking() const {
  return ticker_->isActive();
}

void Motion::flash(const std::string& key, Argb from, Argb to, double seconds) {
  // A flash under an existing key replaces it and starts over. The minimum length also keeps the
  // division in flashColor() away from zero.
  flashes[key] = Flash{from, to, now, std::max(seconds, kFlashMinimum)};
  poke();
}

void Motion::dropFlash(const std::string& key) {
  flashes.erase(key);
}

std::optional<Argb> Motion::flashColor(const std::string& key) const {
  const auto found = flashes.find(key);
  if (found == flashes.end()) return std::nullopt;
  const Flash& f = found->second;
  const double ratio = (now - f.start) / f.seconds;
  const double e = ratio >= 1 ? 1.0 : easeOutCubic(ratio);
  return lerpColor(f.from, f.to, e);
}

void Motion::burst(Argb color, int count, double speed) {
  for (int i = 0; i < count; ++i) {
    const double angle = random() * kTwoPi;
    // Speeds range from 30 to 140 pixels a second before scaling by `speed`; the vertical part is
    // then cut to 0.6, which flattens the spray.
    const double s = (random() * 110 + 30) * speed;
    Spark spark{};
    spark.x = width * (random() * 0.7 + 0.15);
    spark.y = energyHeight / 2;
    spark.vx = std::cos(angle) * s;
    spark.vy = std::sin(angle) * s * 0.6;
    spark.radius = random() * 1.6 + 1.2;
    spark.life = random() * 0.7 + 0.6;
    spark.age = 0;
    spark.color = color;
    sparks.push_back(spark);
  }
  poke();
}

void Motion::setUnits(const std::vector<Unit>& next) {
  const bool same =
      std::equal(next.begin(), next.end(), units.begin(), units.end(),
                 [](const Unit& a, const Unit& b) { return a.id == b.id && a.name == b.name; });
  if (same) return;
  applyUnits(next);
  poke();
}

void Motion::applyUnits(const std::vector<Unit>& next) {
  units = next;
  std::erase_if(chips, [&](const auto& chip) {
    return std::none_of(units.begin(), units.end(),
                        [&](const Unit& u) { return u.id == chip.first; });
  });
  unitKinds.clear();
  for (const Unit& u : units) {
    unitKinds[u.id] = u.kind;
    // try_emplace leaves existing chips untouched, so units that remain keep their colours even in
    // the middle of a fade.
    chips.try_emplace(u.id, ChipColors::idle(tokens));
  }
  // An active unit must always have a chip, since step() looks it up with at(), which throws on a
  // missing key.
  if (activeUnit && chips.count(*activeUnit) == 0) activeUnit.reset();
}

void Motion::setActiveUnit(const std::optional<std::string>& id) {
  activeUnit = id && chips.count(*id) ? id : std::nullopt;
  const ChipColors idle = ChipColors::idle(tokens);
  for (auto& [chipId, chip] : chips) {
    if (activeUnit && chipId == *activeUnit) {
      const auto kind = unitKinds.find(chipId);
      const Argb c = zentrik::unitColor(
          kind == unitKinds.end() ? std::nullopt : std::optional<std::string_view>(kind->second));
      chip.fillTarget = lerpColor(tokens.surface, c, 0.16);
      chip.borderTarget = c;
      chip.textTarget = c;
    } else {
      chip.fillTarget = idle.fillTarget;
      chip.borderTarget = idle.borderTarget;
      chip.textTarget = idle.textTarget;
    }
  }
  poke();
}

void Motion::setUnitColor(Argb color) {
  unitColorTarget = color;
  poke();
}

void Motion::setProgressTarget(double percent) {
  // NaN is replaced first because clamp would pass it through, and a NaN target never equals
  // `progress`, so hot() would stay true for good.
  const double p = std::clamp(std::isnan(percent) ? 0.0 : percent, 0.0, 100.0);
  if (running) {
    if (progressSample) {
      const double rise = p - progressSample->percent;
      const double gap = now - progressSample->clock;
      // Large jumps and samples close together do not count as a rate, though they still become
      // the next reference sample. A rise of 1 in 0.5 s is a rate of 2; against a peak of 4 it
      // sets the energy target to 0.5.
      if (rise > 0 && rise < 3 && gap > 0.05) {
        const double rate = rise / gap;
        peakRate = std::max(peakRate, rate);
        energyTarget = rate / peakRate;
        rateAt = now;
      }
    }
    progressSample = ProgressSample{now, p};
  }
  progressTarget = p;
  poke();
}

void Motion::setTrend(const std::vector<double>& heights, bool rise) {
  trend.clear();
  for (std::size_t i = 0; i < heights.size(); ++i) {
    const double target = heights[i];
    trend.push_back(TrendColumn{target, static_cast<double>(i) * kTrendStagger,
                                rise ? std::min(target, kTrendStub) : target});
  }
  // Each column starts 0.035 s after its newer neighbour, so with 24 columns the last one finishes
  // 0.05 + 0.805 + 0.45 = 1.305 s from now. Without `rise`, clearing the time also cancels a rise
  // in progress.
  trendRiseAt = rise ? std::optional<double>(now + 0.05) : std::nullopt;
  poke();
}

void Motion::resetRun() {
  progressSample.reset();
  rateAt = 0;
  peakRate = 1e-9;
  energyTarget = 0;
  progress = 0;
  progressTarget = 0;
  countUp.reset();
  poke();
}

bool Motion::hot() const {
  // The exact comparisons work only because step() snaps each value to its target once it is
  // close. Chips are covered by `colorsMoving`.
  if (running || !sparks.empty() || !flashes.empty() || countUp || colorsMoving || trendRiseAt ||
      energy > 0 || progress != progressTarget || unitColor != unitColorTarget ||
      now < pressedUntil)
    return true;
  return std::any_of(bars.begin(), bars.end(),
                     [](const auto& bar) { return bar.second.value != bar.second.target; });
}

void Motion::frame(double t) {
  now = t;
  // `lastFrame` is left alone on a skip, so the next handled frame covers the whole gap. With 16
  // ms ticks, four are skipped and the fifth is handled with a step of 0.08 s, still under the 0.1
  // cap.
  if (inactive && t - lastFrame < kInactiveFrame) return;
  const double dt = std::min(t - lastFrame, kMaxStep);
  lastFrame = t;
  inFrame_ = true;
  step(dt);
  notify();
  inFrame_ = false;
  // Asking after notify() means that a flash or burst begun by a listener keeps the ticker
  // running.
  if (!hot()) ticker_->stop();
}

void Motion::step(double dt) {
  const bool wasInFrame = inFrame_;
  inFrame_ = true;

  // Exponential decay makes two steps of 16 ms equal one of 32 ms; at this rate a 16 ms step
  // covers about 7.7% of the remaining distance.
  const double k5 = std::exp(-5 * dt);
  if (unitColor != unitColorTarget) unitColor = easeColor(unitColor, unitColorTarget, 1 - k5);

  if (progress != progressTarget) {
    progress += (progressTarget - progress) * (1 - k5);
    if (std::abs(progressTarget - progress) < 0.05) progress = progressTarget;
  }

  const double pulse = (std::sin(3.2 * now) + 1) / 2;
  const bool armed = running && !stopping && now < armedUntil;
  // This fires once, on the frame where the armed period runs out during a run; a stop request
  // ends the armed state without the flash.
  if (armedShown && !armed && running && !stopping)
    flash("btntext", tokens.text, tokens.muted, 0.6);
  armedShown = armed;

  if (running && activeUnit) {
    const auto kind = unitKinds.find(*activeUnit);
    const Argb c = zentrik::unitColor(
        kind == unitKinds.end() ? std::nullopt : std::optional<std::string_view>(kind->second));
    chips.at(*activeUnit).borderTarget = lerpColor(c, kWhite, 0.22 * pulse);
  }

  Argb buttonTarget;
  Argb barTarget;
  if (running) {
    // Hover brightening waits 0.6 s into a run, so a pointer still resting on the button after the
    // start does not lighten it at once.
    const bool graceOver = !runStart || now - *runStart >= 0.6;
    const double boost = hover && !stopping && graceOver ? 0.1 : 0.0;
    const double a = armed ? 0.26 : 0.12;
    const double b = armed ? 0.14 : 0.10;
    // The share of the unit colour swings between 0.12 and 0.22 normally and between 0.26 and 0.40
    // when armed; hovering adds 0.1.
    buttonTarget = lerpColor(tokens.raised, unitColor, a + boost + b * pulse);
    barTarget = lerpColor(unitColor, kWhite, 0.18 * pulse);
  } else {
    buttonTarget = now < pressedUntil ? tokens.buttonDown
                   : hover            ? tokens.buttonHover
                                      : tokens.buttonIdle;
    barTarget = tokens.accent;
  }
  buttonColor = easeColor(buttonColor, buttonTarget, 1 - std::exp(-12 * dt));
  barColor = easeColor(barColor, barTarget, 1 - std::exp(-(running ? 12.0 : 5.0) * dt));

  // Chips are tested before they are eased below, so one that settles in this frame keeps the
  // ticker alive for one more.
  colorsMoving = buttonColor != buttonTarget || barColor != barTarget ||
                 std::any_of(chips.begin(), chips.end(),
                             [](const auto& chip) { return !chip.second.settled(); });

  const double k6 = std::exp(-6 * dt);
  for (auto& [key, bar] : bars) {
    if (bar.value == bar.target) continue;
    bar.value += (bar.target - bar.value) * (1 - k6);
    if (std::abs(bar.target - bar.value) < 0.4) bar.value = bar.target;
  }

  if (trendRiseAt) {
    bool allDone = true;
    for (TrendColumn& column : trend) {
      // Negative until the column's delay has passed. Column 2 waits 0.07 s, so it is halfway
      // through its time at 0.295 s after the rise begins.
      const double t = (now - *trendRiseAt - column.delay) / kTrendRise;
      if (t >= 1) {
        column.height = column.target;
        continue;
      }
      allDone = false;
      // Targets below the stub height use themselves as the floor, so a column never overshoots
      // its target.
      const double stub = std::min(column.target, kTrendStub);
      column.height = t > 0 ? std::max(stub, column.target * easeOutCubic(t)) : stub;
    }
    if (allDone) trendRiseAt.reset();
  }

  std::erase_if(flashes, [&](const auto& entry) {
    return now - entry.second.start >= entry.second.seconds + kFlashLinger;
  });

  const double f8 = 1 - std::exp(-8 * dt);
  for (auto& [id, chip] : chips) {
    chip.fill = easeColor(chip.fill, chip.fillTarget, f8);
    chip.border = easeColor(chip.border, chip.borderTarget, f8);
    chip.text = easeColor(chip.text, chip.textTarget, f8);
  }

  if (!sparks.empty()) {
    const double damp = std::exp(-2.2 * dt);
    for (Spark& s : sparks) {
      s.age += dt;
      s.vx *= damp;
      s.vy *= damp;
      s.x += s.vx * dt;
      s.y += s.vy * dt;
    }
    std::erase_if(sparks, [](const Spark& s) { return s.age >= s.life; });
  }

  if (countUp && now - countUp->start >= countUp->seconds) {
    // Cleared before the callback, so that a new count-up started there is not wiped out.
    countUp.reset();
    if (onCountUpDone) onCountUpDone();
  }

  stepEnergy(dt);
  inFrame_ = wasInFrame;
}

void Motion::stepEnergy(double dt) {
  if (running) {
    // After 1.2 s without a usable rate the level sinks towards 0.12, which brings the energy
    // towards 0.3 + 0.7 × 0.12 = 0.384 while the run goes on.
    if (rateAt > 0 && now - rateAt > kEnergyPause) energyTarget = kEnergyAfterPause;
    energyLevel += (energyTarget - energyLevel) * (1 - std::exp(-3 * dt));
    energy = 0.3 + 0.7 * energyLevel;
  } else {
    energyLevel = 0;
    energy -= energy * (1 - std::exp(-4 * dt));
    // Decay alone approaches zero without reaching it; the cut-off lets hot() turn false, about
    // 1.4 s after full energy.
    if (energy < 0.004) energy = 0;
  }
  if (reduceMotion) energy = 0;
  if (energy <= 0) return;
  for (Particle& p : particles) {
    p.x += p.speed * energy * dt;
    if (p.x > width + 4) {
      // A particle leaving on the right re-enters just outside the left edge at a new height, so
      // the field keeps its size.
      p.x = -4;
      p.y = random() * (energyHeight - 8) + 4;
    }
    p.phase = std::fmod(p.phase + p.phaseSpeed * energy * 2.5 * dt, kTwoPi);
  }
}

void Motion::spawnParticles() {
  particles.clear();
  for (int i = 0; i < kParticles; ++i) {
    Particle p{};
    // The order of the random draws is part of the result: changing it gives a different field for
    // the same seed. Depth drives both speed and radius, so nearer particles are faster and
    // larger.
    p.depth = random() * 0.75 + 0.25;
    p.x = random() * width;
    p.y = random() * (energyHeight - 8) + 4;
    p.speed = (random() * 30 + 30) * (0.9 * p.depth + 0.5);
    p.radius = 1.6 * p.depth * (random() * 0.4 + 0.6) + 1;
    p.phaseSpeed = random() * 2.2 + 1.2;
    p.phase = random() * kTwoPi;
    particles.push_back(p);
  }
}

}  // namespace zentrik
