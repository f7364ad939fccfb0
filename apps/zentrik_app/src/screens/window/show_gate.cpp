/*
 * Collects the conditions as flags that are never reset and tests them together after each report
 * and at the timeout.
 */
#include "screens/window/show_gate.h"

#include <chrono>
#include <utility>

namespace zentrik {

ShowGate::ShowGate(std::function<void()> show) : show_(std::move(show)) {
  timer_.setSingleShot(true);
  QObject::connect(&timer_, &QTimer::timeout, [this] {
    timedOut_ = true;
    maybe();
  });
  timer_.start(std::chrono::seconds(1));
}

void ShowGate::sized(bool planLoaded) {
  contentSized_ = true;
  planLoaded_ = planLoaded_ || planLoaded;
  maybe();
}

void ShowGate::maybe() {
  if (shown_ || !contentSized_ || !(planLoaded_ || timedOut_)) return;
  // Set before the call, so a sized() made from inside `show_` returns early.
  shown_ = true;
  timer_.stop();
  show_();
}

}  // namespace zentrik
