/*
 * Resolves the animation state that applies to a widget by way of the nearest scope; `of` and
 * `repaintOn` both go through `find`, so they agree on which scope counts.
 */
#include "screens/motion/motion_scope.h"

#include <QWidget>

#include "base/errors.h"
#include "screens/motion/motion.h"
#include "screens/motion/watcher.h"
#include "screens/theme/scope.h"

namespace zentrik {

MotionScope::MotionScope(QWidget* host, Motion& motion) : QObject(host), motion_(motion) {}

Motion* MotionScope::find(const QWidget* w) {
  const MotionScope* scope = nearestScope<MotionScope>(w);
  return scope ? &scope->motion() : nullptr;
}

Motion& MotionScope::of(const QWidget* w) {
  if (Motion* motion = find(w)) return *motion;
  throw StateError("no MotionScope above " + w->objectName().toStdString());
}

Motion* MotionScope::repaintOn(QWidget* w) {
  Motion* motion = find(w);
  // `w` is captured bare, which relies on the subscription being held by a child of `w`.
  if (motion) Watcher::of(w).hold(motion->listen([w] { w->update(); }));
  return motion;
}

}  // namespace zentrik
