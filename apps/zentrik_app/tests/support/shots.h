// Screenshots of the screen tests: kept as artefacts under the build folder
// (<build>/artefacts/shots/<name>.png) and checked for the colours the layout puts where.
#pragma once

#include <QDir>
#include <QImage>
#include <QRect>
#include <QSaveFile>
#include <QSet>
#include <QString>
#include <QWidget>

#include <algorithm>
#include <vector>

#include "window_helpers.h"

namespace zentrik::testing {

// The widget as painted now, in logical pixels.
inline QImage shotOf(QWidget& widget) {
  QImage image = widget.grab().toImage().convertToFormat(QImage::Format_RGB32);
  if (image.devicePixelRatio() != 1.0)
    image = image.scaled(widget.size(), Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
  return image;
}

// Writes `image` as <build>/artefacts/shots/<name>.png (whole or not at all) and returns the
// path; empty when it could not be written.
inline QString keepShot(const QImage& image, const QString& name) {
  const QString folder = QStringLiteral(ZENTRIK_BINARY_DIR "/artefacts/shots");
  if (!QDir().mkpath(folder)) return {};
  const QString path = folder + "/" + name + ".png";
  QSaveFile file(path);
  if (!file.open(QIODevice::WriteOnly) || !image.save(&file, "PNG") || !file.commit()) return {};
  return path;
}

// How many different colours the image holds (a blank shot has one).
inline int colourCount(const QImage& image) {
  QSet<QRgb> seen;
  for (int y = 0; y < image.height(); ++y)
    for (int x = 0; x < image.width(); ++x) seen.insert(image.pixel(x, y) | 0xFF000000);
  return static_cast<int>(seen.size());
}

// The share of the pixels inside `area` that have `colour` (within `tolerance` a channel).
inline double shareOf(const QImage& image, const QRect& area, QRgb colour, int tolerance = 2) {
  const QRect inside = area.intersected(image.rect());
  if (inside.isEmpty()) return 0;
  int hits = 0;
  for (int y = inside.top(); y <= inside.bottom(); ++y)
    for (int x = inside.left(); x <= inside.right(); ++x)
      hits += near(image.pixel(x, y), colour, tolerance);
  return static_cast<double>(hits) / (inside.width() * inside.height());
}

// The first run of rows in which every one of `columns` has a colour within `tolerance` of
// `colour`: a block the full width of those columns, as a rectangle from the first to the last
// column; empty when there is none.
inline QRect blockAt(const QImage& image, const std::vector<int>& columns, QRgb colour,
                     int tolerance = 1) {
  int top = -1;
  for (int y = 0; y < image.height(); ++y) {
    const bool all = std::all_of(columns.begin(), columns.end(),
                                 [&](int x) { return near(image.pixel(x, y), colour, tolerance); });
    if (all && top < 0) top = y;
    if (!all && top >= 0) return QRect(QPoint(columns.front(), top), QPoint(columns.back(), y - 1));
  }
  return {};
}

}  // namespace zentrik::testing
