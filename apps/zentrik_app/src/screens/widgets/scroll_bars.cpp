/*
 * Fills one style sheet with theme colours and the bar width of the area's style, then sets it on
 * both bars. The colours are read at the call, so a later change of theme shows only after another
 * call.
 */
#include "screens/widgets/scroll_bars.h"

#include <QAbstractScrollArea>
#include <QScrollBar>
#include <QString>
#include <QStyle>

#include <algorithm>

#include "screens/theme/tokens.h"

namespace zentrik {

void paintScrollBars(QAbstractScrollArea& area) {
  const ZkTokens& t = zk();
  const int extent = area.style()->pixelMetric(QStyle::PM_ScrollBarExtent, nullptr, &area);
  const QString track = t.line.name();
  const QString handle = t.muted.name();
  const QString hover = t.text.name();
  // The handle sits 3 pixels inside the track on either side, with round ends.
  const int inset = 3;
  // An extent of 14 leaves a handle 14 - 6 = 8 wide with a radius of 4. Bars of 7 pixels or less
  // would come to 0 or below, hence the floor of 1.
  const int radius = std::max(1, (extent - 2 * inset) / 2);
  // The first arg() fills %1 to %3 together and each later one takes the lowest marker left, so
  // extent, inset and radius must stay in the order of %4, %5 and %6.
  const QString sheet =
      QString(
          "QScrollBar:vertical { background: %1; width: %4px; margin: 0; border: none; }"
          "QScrollBar:horizontal { background: %1; height: %4px; margin: 0; border: none; }"
          "QScrollBar::handle:vertical { background: %2; margin: 0 %5px; border-radius: %6px;"
          " min-height: 24px; }"
          "QScrollBar::handle:horizontal { background: %2; margin: %5px 0; border-radius: %6px;"
          " min-width: 24px; }"
          "QScrollBar::handle:hover, QScrollBar::handle:pressed { background: %3; }"
          "QScrollBar::add-line, QScrollBar::sub-line { width: 0; height: 0; border: none; }"
          "QScrollBar::add-page, QScrollBar::sub-page { background: none; }")
          .arg(track, handle, hover)
          .arg(extent)
          .arg(inset)
          .arg(radius);
  area.verticalScrollBar()->setStyleSheet(sheet);
  area.horizontalScrollBar()->setStyleSheet(sheet);
}

}  // namespace zentrik
