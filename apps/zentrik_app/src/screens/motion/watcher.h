// Keeps the subscriptions of a widget (to state holders, to the animation state) for as long as
// the widget lives: they are dropped with it, so no callback ever reaches a widget that is gone.
#pragma once

#include <QObject>

#include <vector>

#include "state/base/subscription.h"

namespace zentrik {

class Watcher : public QObject {
  Q_OBJECT

 public:
  // The watcher of `owner`, made as its child on first use.
  static Watcher& of(QObject* owner);

  void hold(Subscription subscription) { held_.push_back(std::move(subscription)); }
  // Drops every subscription held so far.
  void release() { held_.clear(); }
  std::size_t size() const { return held_.size(); }

 private:
  explicit Watcher(QObject* owner) : QObject(owner) {}

  std::vector<Subscription> held_;
};

}  // namespace zentrik
