// Painting one-line texts of the home blocks through the shared TextLayoutCache, anchored at a
// point: the point lies at the text's left edge (anchor 0), its centre (0.5) or its right edge
// (1), and always at its vertical centre. Also the 1-pixel hairlines the blocks draw.
#pragma once

#include <QColor>
#include <QFont>
#include <QPointF>
#include <QString>

#include <string>

class QPainter;

namespace zentrik {

void paintAnchored(QPainter& painter, const QString& text, const QFont& font, QPointF at,
                   double anchor, const QColor& color);

inline void paintAnchored(QPainter& painter, const std::string& text, const QFont& font, QPointF at,
                          double anchor, const QColor& color) {
  paintAnchored(painter, QString::fromStdString(text), font, at, anchor, color);
}

// A line one pixel wide from `from` to `to`.
void paintHairline(QPainter& painter, QPointF from, QPointF to, const QColor& color);

}  // namespace zentrik
