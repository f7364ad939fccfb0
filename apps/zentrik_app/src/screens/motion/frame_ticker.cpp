#include "screens/motion/frame_ticker.h"

namespace zentrik {

TimerFrameTicker::TimerFrameTicker(Callback callback) : callback_(std::move(callback)) {
  timer_.setTimerType(Qt::PreciseTimer);
  timer_.setInterval(kInterval);
  QObject::connect(&timer_, &QTimer::timeout, [this] { tick(); });
}

void TimerFrameTicker::start() {
  if (timer_.isActive()) return;
  clock_.invalidate();
  timer_.start();
}

void TimerFrameTicker::stop() {
  timer_.stop();
}

void TimerFrameTicker::tick() {
  // The first frame after a start is at elapsed zero, so a start alone moves no clock.
  if (!clock_.isValid()) {
    clock_.start();
    callback_(std::chrono::microseconds(0));
    return;
  }
  callback_(std::chrono::microseconds(clock_.nsecsElapsed() / 1000));
}

TickerFactory timerTickers() {
  return [](FrameTicker::Callback callback) {
    return std::make_unique<TimerFrameTicker>(std::move(callback));
  };
}

}  // namespace zentrik
