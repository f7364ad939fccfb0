#include "state/home/beats.h"

#include <algorithm>
#include <utility>

namespace zentrik {

Subscription BeatStream::listen(std::function<void(const Beat&)> fn) {
  auto listener = std::make_shared<Listener>();
  listener->fn = std::move(fn);
  if (!closed_) listeners_.push_back(listener);
  std::weak_ptr<Listener> weak = listener;
  // The handle keeps no pointer to the stream: it only marks its listener dead, and the stream
  // sweeps dead listeners when it next sends.
  return Subscription([weak] {
    if (auto held = weak.lock()) held->alive = false;
  });
}

void BeatStream::send(const Beat& beat) {
  if (closed_) return;
  std::erase_if(listeners_, [](const std::shared_ptr<Listener>& l) { return !l->alive; });
  const auto round = listeners_;  // fixed before anyone runs
  for (const auto& listener : round) {
    if (closed_) return;
    if (listener->alive) listener->fn(beat);
  }
}

void BeatStream::close() {
  closed_ = true;
  listeners_.clear();
}

}  // namespace zentrik
