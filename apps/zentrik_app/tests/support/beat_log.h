// Records the beats a home model sends, and names them for readable comparisons.
#pragma once

#include <cstdio>
#include <string>
#include <variant>
#include <vector>

#include "state/home/beats.h"
#include "state/home/home_model.h"

namespace zentrik::testing {

// "burst ff4fc3f7 16x0.8", "flash val:w:cpu ffffffff>fff4f5f7 0.8", "progress 100", ...
inline std::string describeBeat(const Beat& beat) {
  // Longer text is cut to 159 characters and still terminated. %g drops trailing zeros, so 100.0
  // reads "100".
  char text[160];
  if (const auto* b = std::get_if<BurstBeat>(&beat)) {
    std::snprintf(text, sizeof text, "burst %08x %dx%g", b->color, b->count, b->speed);
  } else if (const auto* f = std::get_if<FlashBeat>(&beat)) {
    std::snprintf(text, sizeof text, "flash %s %08x>%08x %g", f->key.c_str(), f->from, f->to,
                  f->seconds);
  } else if (const auto* p = std::get_if<ProgressBeat>(&beat)) {
    std::snprintf(text, sizeof text, "progress %g", p->percent);
  } else if (const auto* c = std::get_if<CountUpBeat>(&beat)) {
    // The flags follow the text in a fixed order: "812" with a new best gives "countup 812 best",
    // and a partial one as well ends in " best partial".
    std::snprintf(text, sizeof text, "countup %s%s%s", c->text.c_str(), c->newBest ? " best" : "",
                  c->partial ? " partial" : "");
  } else {
    // Reached by whatever is none of the four kinds above, so a kind added to Beat needs its own
    // branch or it is named "trendrise".
    return "trendrise";
  }
  return text;
}

class BeatLog {
 public:
  explicit BeatLog(HomeModel& home)
      : subscription_(home.beats().listen([this](const Beat& beat) { beats_.push_back(beat); })) {}

  const std::vector<Beat>& beats() const { return beats_; }
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const Beat& beat : beats_) out.push_back(describeBeat(beat));
    return out;
  }
  // The names of the beats since the last call.
  std::vector<std::string> take() {
    std::vector<std::string> out = names();
    beats_.clear();
    return out;
  }

 private:
  // Declared before the subscription, so the list exists before listening starts and outlasts it.
  // The listener captures this object, which must therefore not move.
  std::vector<Beat> beats_;
  Subscription subscription_;
};

}  // namespace zentrik::testing
