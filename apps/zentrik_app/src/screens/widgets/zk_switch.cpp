/*
 * Keeps the value in `on_` and the thumb's place in `slide_`, which runs between 0 for off and 1
 * for on. A tap only reports the opposite value through `onToggle_`; nothing moves until the owner
 * answers with setOn(), which starts the slide, and each step of it repaints.
 */
#include "screens/widgets/zk_switch.h"

#include <QAccessible>
#include <QPainter>

#include "screens/theme/tokens.h"

namespace zentrik {

ZkSwitch::ZkSwitch(const QString& key, const QString& label, bool on,
                   std::function<void(bool)> onToggle, QWidget* parent)
    : ZkFocusable([this] { onToggle_(!on_); }, kHeight / 2.0, parent),
      on_(on),
      onToggle_(std::move(onToggle)) {
  present(key, label);
  setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
  slide_.setDuration(kSlideMs);
  slide_.setStartValue(on ? 1.0 : 0.0);
  slide_.setEndValue(on ? 1.0 : 0.0);
  connect(&slide_, &QVariantAnimation::valueChanged, this, [this] { update(); });
}

void ZkSwitch::setOn(bool on) {
  if (on == on_) return;
  // A change in mid-slide starts from where the thumb is, so turning back at 0.4 runs from 0.4 to
  // 0 instead of jumping to 1 first.
  const double from = slide_.state() == QAbstractAnimation::Running
                          ? slide_.currentValue().toDouble()
                          : (on_ ? 1.0 : 0.0);
  on_ = on;
  slide_.stop();
  slide_.setStartValue(from);
  slide_.setEndValue(on ? 1.0 : 0.0);
  slide_.start();
  update();
  QAccessible::State changed;
  // This names the state that changed, not its new value, so it is true for switching off as well.
  changed.checked = true;
  QAccessibleStateChangeEvent event(this, changed);
  QAccessible::updateAccessibility(&event);
}

void ZkSwitch::paintEvent(QPaintEvent*) {
  const ZkTokens& t = zk();
  const double at = slide_.state() == QAbstractAnimation::Running ? slide_.currentValue().toDouble()
                                                                  : (on_ ? 1.0 : 0.0);
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  const QRectF track((width() - kTrackWidth) / 2.0, (height() - kTrackHeight) / 2.0, kTrackWidth,
                     kTrackHeight);
  const double r = kTrackHeight / 2.0;
  painter.setPen(Qt::NoPen);
  painter.setBrush(toQColor(lerpColor(t.raised.rgba(), t.accent.rgba(), at)));
  painter.drawRoundedRect(track, r, r);
  const double thumb = kTrackHeight - 6;
  // The thumb is 20 - 6 = 14 wide and travels 36 - 6 - 14 = 16 pixels: halfway its left edge is 3
  // + 8 = 11 from the track's.
  const double left = track.left() + 3 + (kTrackWidth - 6 - thumb) * at;
  painter.setBrush(toQColor(lerpColor(t.dim.rgba(), 0xFFFFFFFF, at)));
  painter.drawEllipse(QRectF(left, track.top() + 3, thumb, thumb));
}

}  // namespace zentrik
