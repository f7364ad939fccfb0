// One immutable value that watchers follow: every set replaces it and tells each watcher in
// the order they subscribed. Lives on the UI thread; nothing here locks.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "state/base/subscription.h"

namespace zentrik {

template <class T>
class Observable {
 public:
  explicit Observable(T initial = T{}) : state_(std::make_shared<State>(std::move(initial))) {}
  Observable(const Observable&) = delete;
  Observable& operator=(const Observable&) = delete;

  const T& get() const { return state_->value; }

  // Replaces the value, then notifies every watcher with it, also when it equals the old one.
  // A watcher removed during the round is not called; one added during it waits for the next.
  void set(T value) {
    state_->value = std::move(value);
    auto round = state_->watchers;  // the round's watchers, fixed before anyone runs
    const std::shared_ptr<State> keep = state_;
    for (const auto& watcher : round) {
      if (!*watcher->alive) continue;
      // A copy per watcher, so a watcher that sets a new value cannot change what later ones see.
      const T seen = keep->value;
      watcher->fn(seen);
    }
  }

  // Follows every later value until the subscription is dropped.
  [[nodiscard]] Subscription watch(std::function<void(const T&)> fn) {
    auto watcher = std::make_shared<Watcher>();
    watcher->fn = std::move(fn);
    watcher->alive = std::make_shared<bool>(true);
    state_->watchers.push_back(watcher);
    std::weak_ptr<State> weak = state_;
    Watcher* raw = watcher.get();
    return Subscription([weak, raw, alive = watcher->alive] {
      *alive = false;
      if (auto state = weak.lock()) {
        auto& list = state->watchers;
        for (auto it = list.begin(); it != list.end(); ++it) {
          if (it->get() == raw) {
            list.erase(it);
            break;
          }
        }
      }
    });
  }

  // Follows a projection of the value: `fn` runs with the new projection only when it differs
  // from the projection of the value before.
  template <class Projection, class Fn>
  [[nodiscard]] Subscription select(Projection projection, Fn fn) {
    using P = std::decay_t<decltype(projection(std::declval<const T&>()))>;
    auto last = std::make_shared<P>(projection(get()));
    return watch([projection = std::move(projection), fn = std::move(fn), last](const T& value) {
      P now = projection(value);
      if (now == *last) return;
      *last = now;
      fn(now);
    });
  }

 private:
  struct Watcher {
    std::function<void(const T&)> fn;
    std::shared_ptr<bool> alive;
  };
  struct State {
    explicit State(T v) : value(std::move(v)) {}
    T value;
    std::vector<std::shared_ptr<Watcher>> watchers;
  };
  std::shared_ptr<State> state_;
};

}  // namespace zentrik
