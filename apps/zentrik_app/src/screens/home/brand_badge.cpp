/*
 * Paints a square mark whose shapes are all placed in eighths of the box's width, so it scales to
 * any badge size. The layers go from back to front: tile, glow, bars, outline. The widget only
 * keeps itself square and leaves room for the outline.
 */
#include "screens/home/brand_badge.h"

#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QRadialGradient>

#include "screens/theme/tokens.h"

namespace zentrik {

void paintBrandMark(QPainter& painter, const QRectF& box) {
  const ZkTokens& t = zk();
  const double size = box.width();
  const double unit = size / 8.0;
  painter.save();
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setPen(Qt::NoPen);

  QPainterPath tile;
  tile.addRoundedRect(box, size * 0.22, size * 0.22);
  QLinearGradient ground(box.topLeft(), box.bottomLeft());
  ground.setColorAt(0, toQColor(lerpColor(palette().raised, palette().accent, 0.12)));
  ground.setColorAt(1, t.surface);
  painter.fillPath(tile, ground);

  // A soft glow behind the tallest bar.
  const QPointF glowAt(box.left() + unit * 6.0, box.top() + unit * 3.5);
  QRadialGradient glow(glowAt, unit * 3.5);
  // Both ends of the glow share one colour and differ only in opacity, so it fades out without a
  // tint.
  QColor hi = t.accentHi;
  hi.setAlphaF(0.28);
  glow.setColorAt(0, hi);
  hi.setAlphaF(0);
  glow.setColorAt(1, hi);
  painter.save();
  // The clip keeps the glow inside the rounded corners; the inner restore lifts it before the bars
  // are drawn.
  painter.setClipPath(tile);
  painter.fillRect(box, glow);
  painter.restore();

  const QColor colours[] = {t.buttonIdle, t.accent, t.accentHi};
  for (int bar = 0; bar < 3; ++bar) {
    // In a box 80 wide a unit is 10: the bars are 20, 35 and 50 high, start at 15, 34 and 53, and
    // all stand on a baseline 65 below the top.
    const double height = unit * (2 + bar * 1.5);
    painter.setBrush(colours[bar]);
    painter.drawRoundedRect(QRectF(box.left() + unit * (1.5 + bar * 1.9),
                                   box.top() + size - unit * 1.5 - height, unit * 1.4, height),
                            unit * 0.3, unit * 0.3);
  }

  painter.setBrush(Qt::NoBrush);
  painter.setPen(QPen(t.line, 1));
  painter.drawPath(tile);
  painter.restore();
}

BrandBadge::BrandBadge(int size, QWidget* parent) : QWidget(parent) {
  setObjectName("brand-badge");
  setAccessibleName(QStringLiteral("Zentrik"));
  setBadgeSize(size);
}

void BrandBadge::setBadgeSize(int size) {
  setFixedSize(size, size);
  update();
}

void BrandBadge::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  // The outline's pen is centred on the box's edge, so the half-pixel inset keeps its full width
  // inside the widget.
  paintBrandMark(painter, QRectF(0.5, 0.5, width() - 1, height() - 1));
}

}  // namespace zentrik
