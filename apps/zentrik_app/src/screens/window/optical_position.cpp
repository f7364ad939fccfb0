/*
 * Works out window placement as plain geometry, without calling the window system.
 */
#include "screens/window/optical_position.h"

#include <algorithm>

namespace zentrik {

QPointF opticalPosition(QSizeF size, QRectF window, const std::vector<QRectF>& displays) {
  const QRectF* best = &displays.front();
  double bestArea = 0;
  for (const QRectF& display : displays) {
    const double width =
        std::min(display.right(), window.right()) - std::max(display.left(), window.left());
    const double height =
        std::min(display.bottom(), window.bottom()) - std::max(display.top(), window.top());
    // Both sides must be positive: two negative ones, from a display off to a corner, would
    // multiply to a positive area.
    const double area = width > 0 && height > 0 ? width * height : 0;
    if (area > bestArea) {
      best = &display;
      bestArea = area;
    }
  }
  // A 368 x 800 window on a 1920 x 1080 display at the origin lands at (1920 - 368) / 2 = 776 and
  // (1080 - 800) * 2 / 5 = 112.
  return {best->left() + std::max(0.0, (best->width() - size.width()) / 2),
          best->top() + std::max(0.0, (best->height() - size.height()) * 2 / 5)};
}

QRectF visibleRect(const DisplayInfo& display) {
  const QPoint origin = display.visiblePosition.value_or(QPoint(0, 0));
  const QSize size = display.visibleSize.value_or(display.size);
  return QRectF(origin, size);
}

}  // namespace zentrik
