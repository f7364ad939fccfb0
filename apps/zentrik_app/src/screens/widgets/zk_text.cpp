/*
 * Paints one line from the shared layout cache and remembers the shortened form, so repaints at
 * the same width, text and style do not fit it again. The setters change the source values and ask
 * for a repaint; shownText() notices at the next paint that its copy is stale. The size hint and
 * the accessible name use the whole text, whatever is painted.
 */
#include "screens/widgets/zk_text.h"

#include <QPainter>

#include <cmath>

#include "screens/theme/text_fit.h"
#include "screens/theme/text_layout_cache.h"
#include "screens/theme/type.h"
#include "screens/widgets/accessible_faces.h"

namespace zentrik {

ZkText::ZkText(const QString& key, const QFont& style, const QColor& color, const QString& text,
               QWidget* parent)
    : QWidget(parent), text_(text), style_(style), color_(color) {
  installAccessibleFaces();
  setObjectName(key);
  setAccessibleName(text_);
  // Clicks pass through to the widget below, so a text laid over a control does not block it.
  setAttribute(Qt::WA_TransparentForMouseEvents);
  setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
}

void ZkText::setText(const QString& text) {
  if (text == text_) return;
  text_ = text;
  setAccessibleName(text_);
  // The hint's width depends on the text, so layouts must ask again; a new colour needs only the
  // repaint.
  updateGeometry();
  update();
}

void ZkText::setColor(const QColor& color) {
  if (color == color_) return;
  color_ = color;
  update();
}

void ZkText::setStyle(const QFont& style) {
  style_ = style;
  updateGeometry();
  update();
}

void ZkText::setAlignment(Qt::Alignment alignment) {
  alignment_ = alignment;
  update();
}

QSize ZkText::sizeHint() const {
  const QSizeF line = TextLayoutCache::shared().of(text_, style_).size();
  return QSize(static_cast<int>(std::ceil(line.width())),
               static_cast<int>(std::ceil(ZkType::lineHeight(style_))));
}

// A width of 0 lets a layout squeeze the line below its natural width, which is when the
// shortening sets in.
QSize ZkText::minimumSizeHint() const {
  return QSize(0, sizeHint().height());
}

const QString& ZkText::shownText() {
  const double room = width();
  // All three inputs of the fitting are compared. `shownWidth_` starts at -1, which no widget's
  // width equals, so the first call always computes.
  if (shownWidth_ != room || shownSource_ != text_ || shownStyle_ != style_) {
    shownWidth_ = room;
    shownSource_ = text_;
    shownStyle_ = style_;
    // Half a pixel of overhang is tolerated: in a box of 100 a line of 100.4 is kept whole and one
    // of 100.6 is shortened.
    const double whole = TextLayoutCache::shared().of(text_, style_).size().width();
    // A line wider than its box ends in "…" rather than a cut glyph.
    shown_ = whole <= room + 0.5 ? text_ : ellipsize(text_, style_, room);
  }
  return shown_;
}

void ZkText::paintEvent(QPaintEvent*) {
  if (text_.isEmpty()) return;
  const CachedText& line = TextLayoutCache::shared().of(shownText(), style_);
  double x = 0;
  if (alignment_ & Qt::AlignHCenter) x = (width() - line.size().width()) / 2;
  if (alignment_ & Qt::AlignRight) x = width() - line.size().width();
  // The glyphs sit in the middle of the style's line box.
  const double y = (ZkType::lineHeight(style_) - line.size().height()) / 2;
  QPainter painter(this);
  line.paint(painter, QPointF(x, y), color_);
}

}  // namespace zentrik
