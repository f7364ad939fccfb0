// The text link of the consent screen and the legal document view: its label in the quiet style,
// semi-bold, in the link's colour, with 4 pixels of space above and below and the focus ring's
// room left and right. A click, or Enter, numpad Enter or Space while it has the keyboard focus,
// runs its action; Tab reaches it and shows a ring of radius 4. Assistive technology sees a
// button.
#pragma once

#include <QColor>
#include <QFont>
#include <QString>

#include "screens/widgets/focusable.h"

namespace zentrik {

class ConsentLink : public ZkFocusable {
  Q_OBJECT

 public:
  static constexpr qreal kRingRadius = 4;
  static constexpr int kSpace = 4;
  static_assert(kSpace >= kRingRoom, "the ring lies in the space above and below");

  ConsentLink(const QString& key, const QString& label, const QColor& color,
              std::function<void()> onTap, QWidget* parent = nullptr);

  const QString& label() const { return label_; }
  const QColor& color() const { return color_; }
  // The quiet style at weight 600.
  static const QFont& font();

  QSize sizeHint() const override;
  QSize minimumSizeHint() const override { return sizeHint(); }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QString label_;
  QColor color_;
};

}  // namespace zentrik
