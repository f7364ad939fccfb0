/*
 * Builds display strings from the clock, run values and home state passed in, and keeps nothing
 * between calls. A text that moves therefore has to be asked for again with a later clock.
 */
#include "screens/home/home_texts.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "json/pyformat.h"

namespace zentrik {

namespace {

const std::string kTitle = "Zentrik";
const std::string kTitleDash = "Zentrik \u2014 ";

std::string twoDigits(long long value) {
  char text[24];
  std::snprintf(text, sizeof text, "%02lld", value);
  return text;
}

}  // namespace

std::string cyclingDots(double now) {
  // At now = 1.0 the step is floor(2.4) = 2, giving three dots; at 1.3 it is floor(3.12) = 3,
  // which wraps to one. A negative clock can leave a negative remainder, hence the lower bound of
  // one below.
  const auto dots = static_cast<long long>(std::floor(now * 2.4)) % 3 + 1;
  return std::string(static_cast<size_t>(std::max(dots, 1LL)), '.');
}

std::string windowTitle(bool partial, bool running, std::optional<double> score, double progress) {
  // A running run wins over any score. The percentage is floored, so 99.9 still reads 99%.
  if (running)
    return kTitleDash + std::to_string(static_cast<long long>(std::floor(progress))) + "%";
  if (!score) return kTitle;
  return kTitleDash + pyFixed(*score, 1) + " TOPS" + (partial ? " (partial)" : "");
}

std::string progressLabelText(const HomeState& state, RunPhase phase,
                              std::optional<double> runStart, double now, double progress) {
  if (isActive(phase) && runStart) {
    // A clock earlier than the start counts as zero. Minutes do not wrap into hours: 3725 s reads
    // 62:05.
    const auto seconds = std::max(0LL, static_cast<long long>(std::floor(now - *runStart)));
    return std::to_string(static_cast<long long>(std::floor(progress))) + "%  \u00b7  " +
           twoDigits(seconds / 60) + ":" + twoDigits(seconds % 60);
  }
  return state.progressText.value_or(state.readyText);
}

std::optional<CountUpTexts> countUpTexts(const std::optional<CountUp>& countUp,
                                         const std::optional<CountUpBeat>& beat, double now) {
  if (!countUp || !beat) return std::nullopt;
  const double v = countUp->value * easeOutCubic((now - countUp->start) / countUp->seconds);
  const std::string value = pyFixed(v, 1) + " TOPS";
  return CountUpTexts{"Zentrik  " + value + (beat->partial ? "  partial" : ""), value};
}

}  // namespace zentrik
