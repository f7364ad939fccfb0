// The main window the panel tests open their panels in: 368 × 800, a home widget holding an
// animation state stepped by hand, shown and active.
#pragma once

#include <QApplication>
#include <QVBoxLayout>

#include <memory>

#include "manual_ticker.h"
#include "screens/motion/motion.h"
#include "screens/motion/motion_scope.h"
#include "screens/panels/show_panel.h"
#include "window_helpers.h"

namespace zentrik::testing {

class PanelWindow {
 public:
  PanelWindow() : motion(tickers.factory(), zentrik::palette(), 34, seededRandom(3)) {
    window.resize(368, 800);
    home = new QWidget(&window);
    home->resize(window.size());
    new MotionScope(home, motion);
  }

  bool show() { return showActive(window); }

  // Opens what `builder` makes over the home widget, as the shell opens its panels.
  PanelRoute* open(const std::function<QWidget*()>& builder, bool dismissible = true) {
    return showPanel(home, builder, &motion, dismissible);
  }

  PanelLayer& layer() { return PanelLayer::of(&window); }
  PanelRoute* top() { return layer().top(); }
  // The page of the topmost panel as a T, or null.
  template <class T>
  T* topPage() {
    PanelRoute* route = top();
    if (!route) return nullptr;
    if (auto* page = qobject_cast<T*>(route->page())) return page;
    return route->page()->findChild<T*>();
  }
  template <class T = QWidget>
  T* inTop(const char* key) {
    PanelRoute* route = top();
    return route ? route->page()->findChild<T*>(key) : nullptr;
  }
  QWidget* focus() const { return QApplication::focusWidget(); }

  ManualTickers tickers;
  Motion motion;
  QWidget window;
  QWidget* home;
};

}  // namespace zentrik::testing
