#include "host_icon.h"

#include <QPainter>
#include <QPixmap>

#include "screens/home/brand_badge.h"

namespace zentrik {

namespace {

// The application's own mark, the one the home screen shows, at one icon size.
QPixmap markAt(int size) {
  QPixmap pixmap(size, size);
  pixmap.fill(Qt::transparent);
  QPainter painter(&pixmap);
  paintBrandMark(painter, QRectF(0, 0, size, size));
  return pixmap;
}

}  // namespace

QIcon hostIcon() {
  QIcon icon;
  for (int size : {16, 24, 32, 48, 64, 128, 256}) icon.addPixmap(markAt(size));
  return icon;
}

}  // namespace zentrik
