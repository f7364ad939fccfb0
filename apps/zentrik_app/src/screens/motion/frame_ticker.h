// The source of animation frames: once started, it calls back once per frame with the time since
// its start (zero at the first frame). The product's ticks from a 16 ms precise timer; tests put
// in a ticker they step by hand.
#pragma once

#include <QElapsedTimer>
#include <QTimer>

#include <chrono>
#include <functional>
#include <memory>

namespace zentrik {

class FrameTicker {
 public:
  using Callback = std::function<void(std::chrono::microseconds elapsed)>;
  virtual ~FrameTicker() = default;
  virtual void start() = 0;
  virtual void stop() = 0;
  virtual bool isActive() const = 0;
};

// Makes the ticker that drives one animation state.
using TickerFactory = std::function<std::unique_ptr<FrameTicker>(FrameTicker::Callback)>;

class TimerFrameTicker : public FrameTicker {
 public:
  static constexpr std::chrono::milliseconds kInterval{16};

  explicit TimerFrameTicker(Callback callback);
  void start() override;
  void stop() override;
  bool isActive() const override { return timer_.isActive(); }

 private:
  void tick();

  Callback callback_;
  QTimer timer_;
  QElapsedTimer clock_;
};

// Makes TimerFrameTickers.
TickerFactory timerTickers();

}  // namespace zentrik
