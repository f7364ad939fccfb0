/*
 * Lays a line out through the shared text cache and shifts it by its measured size so that the
 * requested point lands on the anchor; hairlines go straight to the painter.
 */
#include "screens/home/paint_text.h"

#include <QPainter>

#include "screens/theme/text_layout_cache.h"

namespace zentrik {

void paintAnchored(QPainter& painter, const QString& text, const QFont& font, QPointF at,
                   double anchor, const QColor& color) {
  if (text.isEmpty()) return;
  const CachedText& line = TextLayoutCache::shared().of(text, font);
  const QSizeF size = line.size();
  // A text 40 wide and 16 high at (100, 50) with anchor 1 starts at (60, 42).
  line.paint(painter, QPointF(at.x() - size.width() * anchor, at.y() - size.height() / 2), color);
}

void paintHairline(QPainter& painter, QPointF from, QPointF to, const QColor& color) {
  painter.save();
  painter.setRenderHint(QPainter::Antialiasing, false);
  QPen pen(color);
  pen.setWidth(0);  // cosmetic: one device pixel whatever the transform
  painter.setPen(pen);
  painter.drawLine(from, to);
  painter.restore();
}

}  // namespace zentrik
