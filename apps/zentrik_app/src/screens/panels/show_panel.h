// Modal panels: overlays in a layer of the main window, above everything else in it, each over a
// dimmed barrier with its page centred, fading in and out. Panels stack; the topmost holds the
// keyboard focus, so keys never reach what lies below it (the shell's shortcuts included: the
// layer lies outside the shell's widgets). The page lies outside the widget it was opened over,
// so lookups of the layout and of the animation state continue at that widget; the animation
// state given to showPanel comes first.
#pragma once

#include <QPointer>
#include <QVariantAnimation>
#include <QWidget>

#include <functional>
#include <memory>
#include <vector>

#include "screens/theme/scope.h"

namespace zentrik {

class Motion;
class PanelLayer;

// The keyboard's resting place under the panels: made on a widget (the shell's focus node), it
// takes the focus back when the last panel opened over that widget closes and nothing that had
// the focus before the panels opened is there to take it (the first panel opened while the
// window was not active yet, so nothing had the focus then).
class PanelFocusHome : public QObject {
  Q_OBJECT

 public:
  explicit PanelFocusHome(QWidget* node) : QObject(node) {}
  QWidget* node() const { return static_cast<QWidget*>(parent()); }
};

// One open panel: the barrier and its page.
class PanelRoute : public QWidget, public ScopeHop {
  Q_OBJECT

 public:
  static constexpr int kFadeMs = 200;
  static constexpr QRgb kBarrier = 0x80000000;

  QWidget* page() const { return page_; }
  bool dismissible() const { return dismissible_; }
  // Whether it is on its way out (popped, fading).
  bool closing() const { return closing_; }
  QWidget* scopeParent() const override { return opener_; }

 signals:
  // Emitted once, when the panel is popped.
  void closed();

 protected:
  void paintEvent(QPaintEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;
  bool focusNextPrevChild(bool next) override;

 private:
  friend class PanelLayer;
  PanelRoute(PanelLayer* layer, QWidget* opener, Motion* motion, bool dismissible);
  void setPage(QWidget* page);
  void placePage();
  // The widget that takes the focus when the panel is shown or gets it back.
  QWidget* focusTarget() const;
  void fade(double to, std::function<void()> done);

  PanelLayer* layer_;
  QPointer<QWidget> opener_;
  QWidget* page_ = nullptr;
  bool dismissible_;
  bool closing_ = false;
  double opacity_ = 0;
  QVariantAnimation fade_;
  QMetaObject::Connection fadeDone_;
};

// The panels of one window, topmost last.
class PanelLayer : public QWidget {
  Q_OBJECT

 public:
  // The layer of `window`, made on first use.
  static PanelLayer& of(QWidget* window);

  PanelRoute* push(QWidget* opener, const std::function<QWidget*()>& builder, Motion* motion,
                   bool dismissible);
  // Pops the topmost panel; nothing when none is open.
  void pop();
  // The open panels, bottom first, without those fading out.
  const std::vector<PanelRoute*>& routes() const { return routes_; }
  PanelRoute* top() const { return routes_.empty() ? nullptr : routes_.back(); }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  explicit PanelLayer(QWidget* window);
  void focusTop();
  void keepFocus(QWidget* now);
  void routeGone(PanelRoute* route);
  // Where the focus goes when the last panel, `route`, closes.
  QWidget* focusAfter(const PanelRoute* route) const;

  std::vector<PanelRoute*> routes_;
  int fading_ = 0;
  QPointer<QWidget> focusBefore_;
};

// Opens a panel made by `builder` over the window of `host`: its page gets `motion` (when given)
// as its animation state; a click on the barrier closes it only when `dismissible`.
PanelRoute* showPanel(QWidget* host, const std::function<QWidget*()>& builder, Motion* motion,
                      bool dismissible = true);

// Closes the topmost panel of the window of `from`; nothing happens when none is open.
void closePanel(const QWidget* from);

}  // namespace zentrik
