// The full-width button of the panels: a 48-pixel face in a 50-pixel box, `buttonIdle` at rest,
// `buttonHover` under the pointer and `buttonDown` while pressed, when it also sinks by a pixel;
// the face changes over 120 ms. Pressing and dragging out of it lets it go without a tap.
#pragma once

#include <QColor>
#include <QString>
#include <QVariantAnimation>

#include "screens/widgets/focusable.h"
#include "state/home/palette.h"

namespace zentrik {

class PanelButton : public ZkFocusable {
  Q_OBJECT

 public:
  static constexpr int kHeight = 50;
  static constexpr int kFaceHeight = 48;
  static constexpr qreal kRadius = 14;
  static constexpr int kFaceChangeMs = 120;

  PanelButton(const QString& key, const QString& label, std::function<void()> onTap,
              QWidget* parent = nullptr);

  const QString& label() const { return label_; }
  bool hovered() const { return hovered_; }
  bool pressed() const { return pressed_; }
  // The face as painted now, on its way to the colour and offset of the current state.
  QColor faceColor() const;
  qreal faceTop() const;

  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;
  void enterEvent(QEnterEvent* event) override;
  void leaveEvent(QEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;

 private:
  struct Face {
    Argb color;
    qreal top;
  };
  Face target() const;
  Face current() const;
  void setState(bool hovered, bool pressed);

  QString label_;
  bool hovered_ = false;
  bool pressed_ = false;
  Face from_;
  Face to_;
  QVariantAnimation change_;
};

}  // namespace zentrik
