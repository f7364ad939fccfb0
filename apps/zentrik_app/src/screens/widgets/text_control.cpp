/*
 * Paints a centred label in a colour that each subclass works out at paint time through
 * labelColor(). A PanelLink's colour has no states, while a QuietLink combines its hover flag with
 * a flash kept in the Motion found above it. That Motion is looked up lazily, since the parent
 * chain may not be complete at construction, and its notifications trigger the repaints that make
 * the fade visible.
 */
#include "screens/widgets/text_control.h"

#include <QEvent>
#include <QPainter>

#include <cmath>

#include "screens/motion/motion.h"
#include "screens/motion/motion_scope.h"
#include "screens/theme/text_layout_cache.h"
#include "screens/theme/tokens.h"
#include "screens/theme/type.h"

namespace zentrik {

TextControl::TextControl(const QString& key, const QString& label, std::function<void()> onTap,
                         QWidget* parent)
    : ZkFocusable(std::move(onTap), kRingRadius, parent), label_(label) {
  present(key, label);
  setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

QSize TextControl::sizeHint() const {
  // The text with the ring's room on every side.
  const QSizeF line = TextLayoutCache::shared().of(label_, ZkType::quiet()).size();
  return QSize(static_cast<int>(std::ceil(line.width())) + 2 * kRingRoom,
               static_cast<int>(std::ceil(ZkType::lineHeight(ZkType::quiet()))) + 2 * kRingRoom);
}

void TextControl::paintEvent(QPaintEvent*) {
  const CachedText& line = TextLayoutCache::shared().of(label_, ZkType::quiet());
  QPainter painter(this);
  const double y = (height() - line.size().height()) / 2;
  line.paint(painter, QPointF((width() - line.size().width()) / 2, y), labelColor());
}

QuietLink::QuietLink(const QString& key, const QString& label, std::function<void()> onTap,
                     QWidget* parent)
    : TextControl(key, label, std::move(onTap), parent) {}

// Built from the label alone, so links with equal labels under the same Motion share one flash.
std::string QuietLink::flashKey() const {
  return "quiet:" + label().toStdString();
}

// Hover comes before the flash, so a fade still running never shows under the pointer. Without a
// Motion or a flash the link goes straight to its resting colour.
QColor QuietLink::labelColor() const {
  if (hovered_) return zk().muted;
  if (motion_) {
    if (const auto flashed = motion_->flashColor(flashKey())) return toQColor(*flashed);
  }
  return zk().dim;
}

// `bound_` is set even when no Motion is found, which keeps the search from being repeated until
// the parent changes.
void QuietLink::bindMotion() {
  bound_ = true;
  motion_ = MotionScope::find(this);
  repaint_ = motion_ ? motion_->listen([this] { update(); }) : Subscription();
}

bool QuietLink::event(QEvent* event) {
  // A new parent can mean another Motion, so the next show, enter or leave looks it up again.
  if (event->type() == QEvent::ParentChange) bound_ = false;
  if (event->type() == QEvent::Show && !bound_) bindMotion();
  return TextControl::event(event);
}

void QuietLink::enterEvent(QEnterEvent* event) {
  if (!bound_) bindMotion();
  if (motion_) motion_->dropFlash(flashKey());
  hovered_ = true;
  update();
  TextControl::enterEvent(event);
}

void QuietLink::leaveEvent(QEvent* event) {
  if (!bound_) bindMotion();
  if (motion_) motion_->flash(flashKey(), motion_->tokens.muted, motion_->tokens.dim, 0.35);
  hovered_ = false;
  update();
  TextControl::leaveEvent(event);
}

PanelLink::PanelLink(const QString& key, const QString& label, std::function<void()> onTap,
                     QWidget* parent)
    : TextControl(key, label, std::move(onTap), parent) {}

QColor PanelLink::labelColor() const {
  return zk().accentHi;
}

}  // namespace zentrik
