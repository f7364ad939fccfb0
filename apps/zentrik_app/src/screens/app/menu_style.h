// The look of the overflow menu: items 48 pixels high that the style both sizes and draws, so a
// label is never cut by a check column wider than the one it was measured with.
#pragma once

#include <QProxyStyle>

namespace zentrik {

class MenuStyle : public QProxyStyle {
 public:
  static constexpr int kItemHeight = 48;
  // Room left and right of an item's content, and the check box and the gap after it when the
  // menu has a checkable item.
  static constexpr int kPadding = 14;
  static constexpr int kCheckBox = 14;
  static constexpr int kCheckGap = 10;

  MenuStyle();

  QSize sizeFromContents(ContentsType type, const QStyleOption* option, const QSize& size,
                         const QWidget* widget) const override;
  void drawControl(ControlElement element, const QStyleOption* option, QPainter* painter,
                   const QWidget* widget) const override;
};

}  // namespace zentrik
