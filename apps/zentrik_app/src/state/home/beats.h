// One-shot animation events of the home screen. A beat changes no state: it only starts an
// animation (a score count-up, the progress bar's target, a burst of sparks, a keyed colour
// flash, the trend strip's rise). The run session and the home model send them on the model's
// BeatStream, a synchronous broadcast: every listener runs inside the sender's call, and a beat
// sent before a listener subscribes, or after the stream is closed, is lost.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "state/base/subscription.h"
#include "state/home/palette.h"

namespace zentrik {

// A completed run with a score: the 1.1 s count-up, then the settled score line.
struct CountUpBeat {
  double score = 0;
  std::vector<std::string> lines;  // the last-result line's candidates after the count-up
  std::string text;                // "<score with 1 decimal> TOPS"
  bool newBest = false;            // above every earlier comparable score
  bool partial = false;
  bool operator==(const CountUpBeat&) const = default;
};

// The progress bar's new target, 0 to 100.
struct ProgressBeat {
  double percent = 0;
  bool operator==(const ProgressBeat&) const = default;
};

// A burst of sparks.
struct BurstBeat {
  Argb color = 0;
  int count = 0;
  double speed = 0;
  bool operator==(const BurstBeat&) const = default;
};

// A colour transition under a key ("model", "telemetry", "val:<row>:<unit>", ...); a new flash
// under a key replaces the running one.
struct FlashBeat {
  std::string key;
  Argb from = 0;
  Argb to = 0;
  double seconds = 0;
  bool operator==(const FlashBeat&) const = default;
};

// A saved run reloaded the history: the trend strip re-syncs with rising columns.
struct TrendRiseBeat {
  bool operator==(const TrendRiseBeat&) const = default;
};

using Beat = std::variant<CountUpBeat, ProgressBeat, BurstBeat, FlashBeat, TrendRiseBeat>;

class BeatStream {
 public:
  BeatStream() = default;
  BeatStream(const BeatStream&) = delete;
  BeatStream& operator=(const BeatStream&) = delete;

  // Hears every beat sent from now on until the subscription is dropped. A listener added while
  // a beat is being delivered hears the next one.
  [[nodiscard]] Subscription listen(std::function<void(const Beat&)> fn);

  // Delivers the beat to every listener, in the order they subscribed; nothing once closed.
  void send(const Beat& beat);

  // Later beats are dropped and the listeners let go.
  void close();
  bool closed() const { return closed_; }

 private:
  struct Listener {
    std::function<void(const Beat&)> fn;
    bool alive = true;
  };
  std::vector<std::shared_ptr<Listener>> listeners_;
  bool closed_ = false;
};

}  // namespace zentrik
