/*
 * Finds an owner's watcher among its direct children, or makes it there.
 */
#include "screens/motion/watcher.h"

namespace zentrik {

Watcher& Watcher::of(QObject* owner) {
  if (auto* found = owner->findChild<Watcher*>(QString(), Qt::FindDirectChildrenOnly))
    return *found;
  return *new Watcher(owner);
}

}  // namespace zentrik
