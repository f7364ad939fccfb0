// Hands one animation state to every widget below a widget: the home screen puts one above its
// page, and each panel gets one from showPanel. A block finds the nearest with `of` and repaints
// on its notifications with `repaintOn`.
#pragma once

#include <QObject>
#include <QPointer>

class QWidget;

namespace zentrik {

class Motion;

class MotionScope : public QObject {
  Q_OBJECT

 public:
  // Placed on `host` (a child of it); `motion` must outlive it.
  MotionScope(QWidget* host, Motion& motion);

  Motion& motion() const { return motion_; }

  // The animation state of the nearest scope above `w`; throws StateError when there is none.
  static Motion& of(const QWidget* w);
  // The same, or null when there is none.
  static Motion* find(const QWidget* w);
  // Looks up the state above `w` and repaints `w` on each of its notifications, for as long as
  // `w` lives; the state found, or null (and nothing followed) when there is none.
  static Motion* repaintOn(QWidget* w);

 private:
  Motion& motion_;
};

}  // namespace zentrik
