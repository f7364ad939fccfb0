// Lookups of values placed above a widget (its layout, its animation state): they walk from the
// widget up through its parents. A panel shown over a screen lies outside the screen's widget
// tree, so its overlay continues the walk at the widget it was opened over.
#pragma once

#include <QWidget>

namespace zentrik {

// A widget whose lookups go on at another widget instead of its parent.
class ScopeHop {
 public:
  virtual ~ScopeHop() = default;
  virtual QWidget* scopeParent() const = 0;
};

// The widget a lookup visits after `w`: its hop target or its parent; null at the top.
inline QWidget* scopeParentOf(const QWidget* w) {
  if (const auto* hop = dynamic_cast<const ScopeHop*>(w)) return hop->scopeParent();
  return w->parentWidget();
}

// The nearest holder of type T (a QObject that is a direct child of `w` or of a widget above it),
// or null.
template <class T>
T* nearestScope(const QWidget* w) {
  for (; w != nullptr; w = scopeParentOf(w)) {
    if (T* found = w->findChild<T*>(QString(), Qt::FindDirectChildrenOnly)) return found;
  }
  return nullptr;
}

}  // namespace zentrik
