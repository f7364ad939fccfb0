// Offscreen widget tests: an active window to type into, keys sent as the window system sends
// them (shortcuts first, then the focus widget), and colours read from a widget's own painting.
#pragma once

#include <QApplication>
#include <QImage>
#include <QTest>
#include <QWidget>
#include <QWindow>

#include <cstdlib>

namespace zentrik::testing {

// Shows `window` and makes it the active window; false when it did not become active.
inline bool showActive(QWidget& window) {
  window.show();
  window.activateWindow();
  return QTest::qWaitForWindowActive(&window);
}

// A key pressed and released as the window system delivers one: the shortcut map sees it first,
// then the focus widget (the window when nothing has the focus). `repeat` marks the press as an
// auto-repeat of a held key.
inline void typeKey(QWidget& window, Qt::Key key, Qt::KeyboardModifiers modifiers = {},
                    bool repeat = false) {
  QWidget* target = QApplication::focusWidget() ? QApplication::focusWidget() : &window;
  QTest::simulateEvent(target, true, key, modifiers, QString(), repeat);
  if (QWidget* now = QApplication::focusWidget()) target = now;
  QTest::simulateEvent(target, false, key, modifiers, QString(), repeat);
  QCoreApplication::processEvents();
}

// The colour `widget` paints at `at` (its own coordinates).
inline QRgb pixelAt(QWidget& widget, QPoint at) {
  const QImage image = widget.grab().toImage();
  const double ratio = image.devicePixelRatio();
  return image.pixel(static_cast<int>(at.x() * ratio), static_cast<int>(at.y() * ratio));
}

// Whether two colours differ by at most `tolerance` in each channel.
inline bool near(QRgb a, QRgb b, int tolerance = 3) {
  return std::abs(qRed(a) - qRed(b)) <= tolerance && std::abs(qGreen(a) - qGreen(b)) <= tolerance &&
         std::abs(qBlue(a) - qBlue(b)) <= tolerance;
}

// The ink of a text painted over `ground`: of all the pixels in `area`, the one farthest from the
// ground colour, where a glyph covers a pixel whole.
inline QRgb inkOf(const QImage& image, const QRect& area, QRgb ground) {
  const auto distance = [ground](QRgb c) {
    return std::abs(qRed(c) - qRed(ground)) + std::abs(qGreen(c) - qGreen(ground)) +
           std::abs(qBlue(c) - qBlue(ground));
  };
  QRgb best = ground | 0xFF000000;
  const QRect inside = area.intersected(image.rect());
  for (int y = inside.top(); y <= inside.bottom(); ++y)
    for (int x = inside.left(); x <= inside.right(); ++x)
      if (distance(image.pixel(x, y)) > distance(best)) best = image.pixel(x, y) | 0xFF000000;
  return best;
}

// The ink of the text `widget` paints over its background.
inline QRgb inkOf(QWidget& widget) {
  const QImage image = widget.grab().toImage().convertToFormat(QImage::Format_RGB32);
  return inkOf(image, image.rect(), widget.palette().color(QPalette::Window).rgb());
}

}  // namespace zentrik::testing
