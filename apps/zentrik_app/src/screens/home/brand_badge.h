// The brand badge at the top of the home screen: our own mark, painted: a rounded tile with three
// bars rising left to right, the tallest in the bright accent. Assistive technology reads
// "Zentrik".
#pragma once

#include <QRectF>
#include <QWidget>

class QPainter;

namespace zentrik {

// Paints the mark filling the square `box`.
void paintBrandMark(QPainter& painter, const QRectF& box);

class BrandBadge : public QWidget {
  Q_OBJECT

 public:
  // A square `size` logical pixels wide.
  explicit BrandBadge(int size, QWidget* parent = nullptr);
  void setBadgeSize(int size);

 protected:
  void paintEvent(QPaintEvent* event) override;
};

}  // namespace zentrik
