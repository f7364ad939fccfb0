// A focusable control that shows one label in the quiet style, with the focus ring's room around
// it: the base of the text links of the home screen and the panels. Its colour comes from the
// subclass.
#pragma once

#include <QColor>
#include <QString>

#include "screens/widgets/focusable.h"
#include "state/base/subscription.h"

namespace zentrik {

class Motion;

class TextControl : public ZkFocusable {
  Q_OBJECT

 public:
  static constexpr qreal kRingRadius = 4;

  const QString& label() const { return label_; }
  // The colour the label is painted in now.
  virtual QColor labelColor() const = 0;

  QSize sizeHint() const override;
  QSize minimumSizeHint() const override { return sizeHint(); }

 protected:
  TextControl(const QString& key, const QString& label, std::function<void()> onTap,
              QWidget* parent);
  void paintEvent(QPaintEvent* event) override;

 private:
  QString label_;
};

// A muted text link of the home screen's quiet actions and the panels' secondary actions: `dim`
// at rest, `muted` under the pointer, fading back to `dim` over 0.35 s when the pointer leaves
// (the animation state's "quiet:<label>" flash). Assistive technology sees a button.
class QuietLink : public TextControl {
  Q_OBJECT

 public:
  QuietLink(const QString& key, const QString& label, std::function<void()> onTap,
            QWidget* parent = nullptr);

  bool hovered() const { return hovered_; }
  QColor labelColor() const override;
  // The key of its flash in the animation state.
  std::string flashKey() const;

 protected:
  bool event(QEvent* event) override;
  void enterEvent(QEnterEvent* event) override;
  void leaveEvent(QEvent* event) override;

 private:
  // Finds the animation state above the link and repaints on it; again after a move.
  void bindMotion();

  bool hovered_ = false;
  bool bound_ = false;
  Motion* motion_ = nullptr;
  Subscription repaint_;
};

// The accent text link of the panels. Assistive technology sees a link.
class PanelLink : public TextControl {
  Q_OBJECT

 public:
  PanelLink(const QString& key, const QString& label, std::function<void()> onTap,
            QWidget* parent = nullptr);

  QColor labelColor() const override;
  QAccessible::Role accessibleRole() const override { return QAccessible::Link; }
};

}  // namespace zentrik
