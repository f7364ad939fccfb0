/*
 * Keeps laid-out lines in a list ordered by use, with a hash from key to list position. A lookup
 * either moves its entry to the back or lays the text out and appends it, so the front is the
 * entry to drop. CachedText then paints with the font it was prepared in; another font would make
 * Qt lay the text out again.
 */
#include "screens/theme/text_layout_cache.h"

#include <QColor>
#include <QPainter>
#include <QTransform>

#include <algorithm>
#include <cmath>

namespace zentrik {

void CachedText::paint(QPainter& painter, QPointF topLeft, const QColor& color) const {
  painter.save();
  painter.setFont(font);
  painter.setPen(color);
  painter.drawStaticText(topLeft, text);
  painter.restore();
}

TextLayoutCache& TextLayoutCache::shared() {
  static TextLayoutCache cache;
  return cache;
}

const CachedText& TextLayoutCache::of(const QString& text, const QFont& font, double scale) {
  // Written as a negation so that NaN, like zero and negatives, becomes 1.
  if (!(scale > 0)) scale = 1.0;
  scale = std::min(scale, kMaxScale);
  Key key{text, font, scale};
  if (const auto found = index_.constFind(key); found != index_.cend()) {
    // Splicing relinks the node without copying it, so the iterator held in index_ stays valid.
    entries_.splice(entries_.end(), entries_, found.value());
    return entries_.back().laid;
  }
  QFont laidFont = font;
  // Scaled sizes round to whole pixels: 11 at 1.5 is 16.5 and becomes 17. A font sized in points
  // has pixelSize() -1 and is left unscaled.
  if (scale != 1.0 && font.pixelSize() > 0)
    laidFont.setPixelSize(static_cast<int>(std::lround(font.pixelSize() * scale)));
  QStaticText line(text);
  line.setTextFormat(Qt::PlainText);
  line.setTextWidth(-1);
  line.prepare(QTransform(), laidFont);
  ++made_;
  if (entries_.size() >= kCapacity) {
    // The index entry goes first, because its key is read from the list node that is then removed.
    index_.remove(entries_.front().key);
    entries_.pop_front();
  }
  entries_.push_back(Entry{key, CachedText{line, laidFont}});
  index_.insert(std::move(key), std::prev(entries_.end()));
  return entries_.back().laid;
}

}  // namespace zentrik
