/*
 * Sizes and paints menu items from one set of measures, so that the room reserved for a label is
 * the room it is drawn in. Both overrides handle text items themselves and pass separators and
 * other elements to Fusion.
 */
#include "screens/app/menu_style.h"

#include <QFontMetricsF>
#include <QPainter>
#include <QStyleFactory>
#include <QStyleOptionMenuItem>

#include <cmath>

namespace zentrik {

namespace {

// Null for separators and for options that are not menu items, which tells the callers to use the
// base style.
const QStyleOptionMenuItem* textItem(const QStyleOption* option) {
  const auto* item = qstyleoption_cast<const QStyleOptionMenuItem*>(option);
  if (!item || item->menuItemType == QStyleOptionMenuItem::Separator) return nullptr;
  return item;
}

// Where the label starts, from the item's left edge.
int textOffset(const QStyleOptionMenuItem& item) {
  // 14 pixels, or 14 + 14 + 10 = 38 if any item in the menu is checkable, so that all labels line
  // up.
  return MenuStyle::kPadding +
         (item.menuHasCheckableItems ? MenuStyle::kCheckBox + MenuStyle::kCheckGap : 0);
}

}  // namespace

MenuStyle::MenuStyle() : QProxyStyle(QStyleFactory::create("Fusion")) {}

QSize MenuStyle::sizeFromContents(ContentsType type, const QStyleOption* option, const QSize& size,
                                  const QWidget* widget) const {
  const QStyleOptionMenuItem* item = type == CT_MenuItem ? textItem(option) : nullptr;
  if (!item) return QProxyStyle::sizeFromContents(type, option, size, widget);
  const double label = QFontMetricsF(item->font).horizontalAdvance(item->text);
  // Rounding up keeps the last pixel: a label 80.3 wide in a checkable menu gives 38 + 81 + 14 =
  // 133.
  return QSize(textOffset(*item) + static_cast<int>(std::ceil(label)) + kPadding, kItemHeight);
}

void MenuStyle::drawControl(ControlElement element, const QStyleOption* option, QPainter* painter,
                            const QWidget* widget) const {
  const QStyleOptionMenuItem* item = element == CE_MenuItem ? textItem(option) : nullptr;
  if (!item) {
    QProxyStyle::drawControl(element, option, painter, widget);
    return;
  }
  const QRect r = item->rect;
  const bool selected = (item->state & State_Selected) && (item->state & State_Enabled);
  painter->save();
  if (selected) painter->fillRect(r, item->palette.highlight());
  if (item->checkType != QStyleOptionMenuItem::NotCheckable) {
    QStyleOptionButton box;
    // Copies only the common part, such as palette and direction; the rectangle and state are then
    // replaced.
    box.QStyleOption::operator=(*item);
    box.rect =
        QRect(r.left() + kPadding, r.top() + (r.height() - kCheckBox) / 2, kCheckBox, kCheckBox);
    box.state = (item->state & State_Enabled) | (item->checked ? State_On : State_Off);
    proxy()->drawPrimitive(PE_IndicatorCheckBox, &box, painter, widget);
  }
  const int left = r.left() + textOffset(*item);
  painter->setFont(item->font);
  painter->setPen(item->palette.color(selected ? QPalette::HighlightedText : QPalette::Text));
  // `right()` is the last pixel inside, hence the + 1. In the 133 wide item this leaves 133 - 14 -
  // 38 = 81, the label's measured width.
  painter->drawText(QRect(left, r.top(), r.right() + 1 - kPadding - left, r.height()),
                    Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine, item->text);
  painter->restore();
}

}  // namespace zentrik
