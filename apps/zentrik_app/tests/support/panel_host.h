// A main window for panel tests: a home widget of 368 x 800 logical pixels with an animation
// state of its own stepped by hand, over which panels open as the shell opens them: the prompted
// ones not dismissible by a click outside, the others dismissible.
#pragma once

#include <QApplication>
#include <QLabel>
#include <QWidget>

#include <functional>
#include <string>

#include "manual_ticker.h"
#include "screens/motion/motion.h"
#include "screens/motion/motion_scope.h"
#include "screens/panels/show_panel.h"
#include "state/home/palette.h"
#include "window_helpers.h"

namespace zentrik::testing {

class PanelHost {
 public:
  PanelHost() : motion_(tickers_.factory(), zentrik::palette(), 34, seededRandom(1)) {
    window.resize(368, 800);
    home = new QWidget(&window);
    home->resize(window.size());
    new MotionScope(home, motion_);
  }

  bool show() { return showActive(window); }

  // Opens the panel `make` builds, by default not dismissible by a click outside.
  PanelRoute* open(const std::function<QWidget*()>& make, bool dismissible = false) {
    return showPanel(home, make, &motion_, dismissible);
  }

  PanelLayer& layer() { return PanelLayer::of(&window); }
  // The page of the topmost open panel, or null.
  QWidget* top() { return layer().top() ? layer().top()->page() : nullptr; }
  // The topmost open panel, or null.
  PanelRoute* route() { return layer().top(); }
  // The topmost panel's page as a T (the page or a widget in it), or null.
  template <class T>
  T* topPage() {
    QWidget* page = top();
    if (!page) return nullptr;
    if (auto* found = qobject_cast<T*>(page)) return found;
    return page->findChild<T*>();
  }
  QWidget* focus() const { return QApplication::focusWidget(); }

  // The text of the label `key` in the topmost panel; "" when there is none.
  std::string text(const char* key) {
    QWidget* page = top();
    auto* label = page ? page->findChild<QLabel*>(key) : nullptr;
    return label ? label->text().toStdString() : "";
  }
  template <class T>
  T* find(const char* key) {
    QWidget* page = top();
    return page ? page->findChild<T*>(key) : nullptr;
  }

  QWidget window;
  QWidget* home;

 private:
  ManualTickers tickers_;
  Motion motion_;
};

}  // namespace zentrik::testing
