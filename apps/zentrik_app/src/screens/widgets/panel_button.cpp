/*
 * Paints a push button whose face changes colour and position as the pointer hovers over it or
 * presses it. The mouse handlers report to setState(), which starts an animation from the look of
 * the moment to the new target, and each animation step repaints through current(). Whether a
 * press counts as a tap is decided in ZkFocusable, so the handlers here pass their events on to
 * it.
 */
#include "screens/widgets/panel_button.h"

#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>

#include "screens/theme/text_layout_cache.h"
#include "screens/theme/tokens.h"
#include "screens/theme/type.h"

namespace zentrik {

PanelButton::PanelButton(const QString& key, const QString& label, std::function<void()> onTap,
                         QWidget* parent)
    : ZkFocusable(std::move(onTap), kRadius, parent), label_(label) {
  present(key, label);
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  // Both ends start at the idle look, so the first paint shows it without an animation.
  from_ = to_ = target();
  change_.setDuration(kFaceChangeMs);
  change_.setStartValue(0.0);
  change_.setEndValue(1.0);
  connect(&change_, &QVariantAnimation::valueChanged, this, [this] { update(); });
}

QSize PanelButton::sizeHint() const {
  const QSizeF line = TextLayoutCache::shared().of(label_, ZkType::button()).size();
  // Leaves one face height of room on each side of the centred label.
  return QSize(static_cast<int>(line.width()) + 2 * kFaceHeight, kHeight);
}

QSize PanelButton::minimumSizeHint() const {
  return QSize(kFaceHeight, kHeight);
}

PanelButton::Face PanelButton::target() const {
  const Palette& p = zentrik::palette();
  // Pressed wins over hovered, since a pressed button is hovered as well.
  const Argb color = pressed_ ? p.buttonDown : hovered_ ? p.buttonHover : p.buttonIdle;
  return Face{color, pressed_ ? 2.0 : 1.0};
}

PanelButton::Face PanelButton::current() const {
  // At rest the target is the look. While the animation runs, t goes from 0 to 1: halfway into a
  // press the top edge is at 1 + (2 - 1) * 0.5 = 1.5.
  if (change_.state() != QAbstractAnimation::Running) return to_;
  const double t = change_.currentValue().toDouble();
  return Face{lerpColor(from_.color, to_.color, t), from_.top + (to_.top - from_.top) * t};
}

QColor PanelButton::faceColor() const {
  return toQColor(current().color);
}

qreal PanelButton::faceTop() const {
  return current().top;
}

void PanelButton::setState(bool hovered, bool pressed) {
  // An unchanged state must not restart a running animation.
  if (hovered == hovered_ && pressed == pressed_) return;
  // Has to come before to_ changes and the animation stops, as current() reads both. A press let
  // go halfway then returns from 1.5 to 1 without a jump.
  from_ = current();
  hovered_ = hovered;
  pressed_ = pressed;
  to_ = target();
  change_.stop();
  change_.start();
  update();
}

void PanelButton::paintEvent(QPaintEvent*) {
  const Face face = current();
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  const QRectF faceRect(0, face.top, width(), kFaceHeight);
  QPainterPath shape;
  shape.addRoundedRect(faceRect, kRadius, kRadius);
  painter.fillPath(shape, toQColor(face.color));
  // The reference is used up before the next cache lookup, which could drop the entry.
  const CachedText& line = TextLayoutCache::shared().of(label_, ZkType::button());
  const QPointF at(faceRect.center().x() - line.size().width() / 2,
                   faceRect.center().y() - line.size().height() / 2);
  line.paint(painter, at, Qt::white);
}

void PanelButton::enterEvent(QEnterEvent* event) {
  setState(true, pressed_);
  ZkFocusable::enterEvent(event);
}

void PanelButton::leaveEvent(QEvent* event) {
  setState(false, false);
  ZkFocusable::leaveEvent(event);
}

void PanelButton::mousePressEvent(QMouseEvent* event) {
  ZkFocusable::mousePressEvent(event);
  if (event->button() == Qt::LeftButton) setState(true, true);
}

void PanelButton::mouseMoveEvent(QMouseEvent* event) {
  // While the button is held Qt keeps the pointer's events here, so leaving shows as a move out
  // of the box: the press is let go as when the pointer leaves.
  if (pressed_ && !rect().contains(event->position().toPoint())) {
    // Without this, dragging back in and releasing there would still count as a tap. The face
    // stays unpressed too, because only a new press sets pressed_ again.
    cancelTap();
    setState(false, false);
  }
  ZkFocusable::mouseMoveEvent(event);
}

void PanelButton::mouseReleaseEvent(QMouseEvent* event) {
  // The face is let go before the base class runs the action, and hovered_ stays as it was.
  setState(hovered_, false);
  ZkFocusable::mouseReleaseEvent(event);
}

}  // namespace zentrik
