// A frame ticker that a test steps by hand: `advance(seconds)` delivers one frame that much later
// than the previous one (the first after a start at zero), while the ticker runs.
#pragma once

#include <chrono>
#include <cmath>
#include <memory>

#include "screens/motion/frame_ticker.h"

namespace zentrik::testing {

class ManualTicker : public FrameTicker {
 public:
  explicit ManualTicker(Callback callback) : callback_(std::move(callback)) {}
  void start() override {
    if (active_) return;
    active_ = true;
    elapsed_ = 0;
  }
  void stop() override { active_ = false; }
  bool isActive() const override { return active_; }

  // One frame `seconds` after the last (or after the start); false when the ticker is stopped.
  bool advance(double seconds) {
    if (!active_) return false;
    elapsed_ += seconds;
    callback_(std::chrono::microseconds(std::llround(elapsed_ * 1e6)));
    return true;
  }

 private:
  Callback callback_;
  bool active_ = false;
  double elapsed_ = 0;
};

// Makes one ManualTicker and keeps a handle on it for the test.
class ManualTickers {
 public:
  TickerFactory factory() {
    return [this](FrameTicker::Callback callback) {
      auto made = std::make_unique<ManualTicker>(std::move(callback));
      ticker_ = made.get();
      return made;
    };
  }
  ManualTicker& ticker() const { return *ticker_; }

 private:
  ManualTicker* ticker_ = nullptr;
};

}  // namespace zentrik::testing
