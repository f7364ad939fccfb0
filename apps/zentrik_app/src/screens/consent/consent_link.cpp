/*
 * Sizes and paints a one-line text link from a cached layout of its label; pointer, keyboard and
 * focus handling are left to the base class. The size hint and the painter ask the cache with the
 * same label and font, so the room reserved matches the text drawn.
 */
#include "screens/consent/consent_link.h"

#include <QPainter>

#include <cmath>

#include "screens/theme/text_layout_cache.h"
#include "screens/theme/type.h"

namespace zentrik {

ConsentLink::ConsentLink(const QString& key, const QString& label, const QColor& color,
                         std::function<void()> onTap, QWidget* parent)
    : ZkFocusable(std::move(onTap), kRingRadius, parent), label_(label), color_(color) {
  present(key, label);
  setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

// Built on the first call and shared by all links afterwards, so later changes to the quiet style
// do not reach it.
const QFont& ConsentLink::font() {
  static const QFont font = [] {
    QFont semiBold = ZkType::quiet();
    semiBold.setWeight(QFont::DemiBold);
    return semiBold;
  }();
  return font;
}

QSize ConsentLink::sizeHint() const {
  // The ring's room left and right; the space above and below holds it already.
  const QSizeF line = TextLayoutCache::shared().of(label_, font()).size();
  // Rounding up keeps a fractional width from clipping the last glyph: 80.3 becomes 81 before the
  // ring's room is added.
  return QSize(static_cast<int>(std::ceil(line.width())) + 2 * kRingRoom,
               static_cast<int>(std::ceil(ZkType::lineHeight(font()))) + 2 * kSpace);
}

void ConsentLink::paintEvent(QPaintEvent*) {
  const CachedText& line = TextLayoutCache::shared().of(label_, font());
  QPainter painter(this);
  line.paint(painter,
             QPointF((width() - line.size().width()) / 2, (height() - line.size().height()) / 2),
             color_);
}

}  // namespace zentrik
