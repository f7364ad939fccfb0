/*
 * Wraps a content widget, owned by the scroll area, whose layout is handed out for callers to
 * fill. The height follows the rows through the size hints, capped at `maxHeight_`, and the
 * Maximum policy keeps a layout from stretching the column past that.
 */
#include "screens/widgets/scroll_column.h"

#include <QScrollBar>
#include <QVBoxLayout>

#include <algorithm>

#include "screens/theme/tokens.h"
#include "screens/widgets/scroll_bars.h"

namespace zentrik {

ScrollColumn::ScrollColumn(int maxHeight, QWidget* parent)
    : QScrollArea(parent), maxHeight_(maxHeight) {
  setFrameShape(QFrame::NoFrame);
  setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  setWidgetResizable(true);
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Maximum);
  auto* content = new QWidget;
  rows_ = new QVBoxLayout(content);
  rows_->setContentsMargins(0, 0, 0, 0);
  rows_->setSpacing(0);
  setWidget(content);
  paintScrollBars(*this);
  // The card's colour behind the rows.
  for (QWidget* w : {static_cast<QWidget*>(this), viewport(), content}) {
    QPalette colours = w->palette();
    colours.setColor(QPalette::Window, zk().bg);
    w->setPalette(colours);
    w->setAutoFillBackground(true);
  }
}

bool ScrollColumn::scrolls() const {
  return widget()->sizeHint().height() > maxHeight_;
}

QSize ScrollColumn::sizeHint() const {
  const QSize content = widget()->sizeHint();
  // The bar's width is added only when the rows overflow: with a limit of 200, rows 150 high give
  // a height of 150 and no bar, rows 260 high give 200 and the bar's width.
  const int bar = scrolls() ? verticalScrollBar()->sizeHint().width() : 0;
  return QSize(content.width() + bar, std::min(content.height(), maxHeight_));
}

QSize ScrollColumn::minimumSizeHint() const {
  // The width may shrink to nothing, but the height may not go below the hint.
  return QSize(0, sizeHint().height());
}

}  // namespace zentrik
