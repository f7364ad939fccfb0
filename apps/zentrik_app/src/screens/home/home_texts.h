// The home screen's texts that follow the clock and the run: the window title, the progress label
// under the bar, the score counting up and the cycling dots of a line still waiting.
#pragma once

#include <optional>
#include <string>

#include "screens/motion/motion.h"
#include "state/home/beats.h"
#include "state/home/home_state.h"
#include "state/run/run_controller.h"

namespace zentrik {

// One to three dots, a new one every 1/2.4 s at clock `now`, then one again.
std::string cyclingDots(double now);

// The window title: while running "Zentrik — <whole percent>%"; after a run with a score
// "Zentrik — <score> TOPS", then " (partial)" for a partial score; else "Zentrik".
std::string windowTitle(bool partial, bool running, std::optional<double> score, double progress);

// The label under the progress bar: while a run goes and its start is known, "<whole
// percent>%  ·  <MM>:<SS>" of the time since the start; else the home state's progress text, or
// its ready text without one.
std::string progressLabelText(const HomeState& state, RunPhase phase,
                              std::optional<double> runStart, double now, double progress);

struct CountUpTexts {
  std::string line;   // "Zentrik  <v> TOPS", then "  partial" for a partial score
  std::string value;  // "<v> TOPS"
  bool operator==(const CountUpTexts&) const = default;
};

// The score counting up at clock `now`: the value eased over the count-up's seconds, with one
// decimal. None unless both a count-up runs and its beat is pending.
std::optional<CountUpTexts> countUpTexts(const std::optional<CountUp>& countUp,
                                         const std::optional<CountUpBeat>& beat, double now);

}  // namespace zentrik
