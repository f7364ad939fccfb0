// The layout values every screen and panel reads: the content width, the side padding and whether
// the compact spacing is used (a first screen less than 900 logical pixels high). A LayoutScope on
// a widget holds them for everything below it and recomputes them when the window's screen or
// its geometry changes.
#pragma once

#include <QObject>
#include <QPointer>

#include <functional>
#include <optional>

#include "state/base/observable.h"
#include "state/base/subscription.h"

class QScreen;
class QWidget;

namespace zentrik {

struct ZkLayout {
  bool compact = false;
  double width = 312;
  double sidePadding = 28;

  // Height of the energy strip.
  double energyHeight() const { return compact ? 20 : 34; }
  bool operator==(const ZkLayout&) const = default;

  // Logical height of the first screen Qt reports, none without a screen.
  static std::optional<double> screenHeight();
  // The layout for a first screen of that height: compact below 900; not compact without one.
  static ZkLayout forScreenHeight(std::optional<double> height);
  // The layout of the nearest LayoutScope above `w`; without one, the regular layout.
  static ZkLayout of(const QWidget* w);
};

class LayoutScope : public QObject {
  Q_OBJECT

 public:
  // Placed on `host` (a child of it), computed now from the screens.
  explicit LayoutScope(QWidget* host);
  // Placed on `host`, holding `fixed` whatever the screens: a view laid out as on a display of
  // another height (a compact preview on a tall display).
  LayoutScope(QWidget* host, ZkLayout fixed);

  const ZkLayout& layout() const { return value_.get(); }
  // Follows the layout: `fn` runs each time it changes.
  [[nodiscard]] Subscription watch(std::function<void(const ZkLayout&)> fn);
  // Computes the layout from the screens again (a fixed scope keeps its layout); watchers hear of
  // it only when it changed.
  void recompute();

  static LayoutScope* find(const QWidget* w);

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void followWindow();
  void followScreens();

  QWidget* host_;
  QPointer<QWidget> window_;
  QMetaObject::Connection windowScreen_;
  QMetaObject::Connection firstScreen_;
  Observable<ZkLayout> value_;
  bool fixed_ = false;
};

}  // namespace zentrik
