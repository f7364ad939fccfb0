// What the application asks of its one window and of the displays: the window management and
// display enumeration that the host runner offers. Sizes and positions are Qt logical pixels.
// The host's main window implements it over QWidget and QScreen; tests put a recording stand-in
// in its place.
#pragma once

#include <QPoint>
#include <QRect>
#include <QSize>
#include <QString>

#include <optional>
#include <vector>

#include "state/home/palette.h"

namespace zentrik {

// One display: its full size and, where known, the position and size of its visible part (what
// panels and docks leave free).
struct DisplayInfo {
  QSize size;
  std::optional<QPoint> visiblePosition;
  std::optional<QSize> visibleSize;
};

class WindowControl {
 public:
  virtual ~WindowControl() = default;

  virtual bool fullScreen() const = 0;
  virtual bool maximized() const = 0;
  virtual bool minimized() const = 0;
  virtual void leaveFullScreen() = 0;
  virtual void unmaximize() = 0;
  virtual void restore() = 0;

  // The size of the window's content, keeping its position.
  virtual void setSize(QSize size) = 0;
  // The position of the window's top-left corner, keeping its size.
  virtual void setPosition(QPoint position) = 0;
  virtual void setBackgroundColor(Argb color) = 0;
  virtual void setTitle(const QString& title) = 0;
  virtual void setResizable(bool resizable) = 0;
  virtual void setMaximizable(bool maximizable) = 0;
  // The window's position and size.
  virtual QRect bounds() const = 0;

  // Shows the window, restoring it when minimized, as the active window.
  virtual void showWindow() = 0;
  virtual void focusWindow() = 0;
  virtual void setOpacity(double opacity) = 0;
  // Destroys the window; the host then ends the process.
  virtual void destroyWindow() = 0;

  // Every display, in the system's order, and the primary one.
  virtual std::vector<DisplayInfo> displays() const = 0;
  virtual DisplayInfo primaryDisplay() const = 0;
};

}  // namespace zentrik
