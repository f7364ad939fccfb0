#include "host_icon.h"

#include <QPainter>
#include <QPixmap>

#include "screens/theme/tokens.h"

namespace zentrik {

namespace {

QPixmap markAt(int size) {
  QPixmap pixmap(size, size);
  pixmap.fill(Qt::transparent);
  QPainter painter(&pixmap);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setPen(Qt::NoPen);
  painter.setBrush(zk().raised);
  painter.drawRoundedRect(QRectF(0, 0, size, size), size * 0.22, size * 0.22);
  // Three bars rising left to right, the tallest in the bright accent.
  const double unit = size / 8.0;
  const QColor colours[] = {zk().buttonIdle, zk().accent, zk().accentHi};
  for (int bar = 0; bar < 3; ++bar) {
    const double height = unit * (2 + bar * 1.5);
    painter.setBrush(colours[bar]);
    painter.drawRoundedRect(
        QRectF(unit * (1.5 + bar * 1.9), size - unit * 1.5 - height, unit * 1.4, height),
        unit * 0.3, unit * 0.3);
  }
  return pixmap;
}

}  // namespace

QIcon hostIcon() {
  QIcon icon;
  for (int size : {16, 24, 32, 48, 64, 128, 256}) icon.addPixmap(markAt(size));
  return icon;
}

}  // namespace zentrik
