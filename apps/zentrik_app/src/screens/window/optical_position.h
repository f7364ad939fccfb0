// Where the window is placed on first showing: on the display it overlaps most, centred
// horizontally, its top two fifths of the way down the free height.
#pragma once

#include <QPointF>
#include <QRectF>
#include <QSizeF>

#include <vector>

#include "screens/window/window_control.h"

namespace zentrik {

// The position for a window of `size` now at `window` among `displays` (visible rectangles,
// primary first). The display with the strictly largest overlap wins, so ties keep the earlier
// one and a window off every display goes to the first. A window larger than the display is
// aligned with its left or top edge. `displays` must not be empty.
QPointF opticalPosition(QSizeF size, QRectF window, const std::vector<QRectF>& displays);

// The visible rectangle of a display: its visible position (else the origin) and its visible
// size (else its full size).
QRectF visibleRect(const DisplayInfo& display);

}  // namespace zentrik
