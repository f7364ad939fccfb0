// An on/off switch of the settings panel: a rounded track, `accent` when on and `raised` when
// off, with a round thumb that slides over 120 ms. A click, or Enter, numpad Enter or Space with
// the keyboard focus, asks for the other value: the switch shows what it is given (`setOn`), so
// it always shows the stored value. Assistive technology sees a check box, checked while
// the switch is on, and hears of every change.
#pragma once

#include <QString>
#include <QVariantAnimation>

#include <functional>

#include "screens/widgets/focusable.h"

namespace zentrik {

class ZkSwitch : public ZkFocusable {
  Q_OBJECT

 public:
  static constexpr int kWidth = 40;
  static constexpr int kHeight = 24;
  static constexpr int kTrackWidth = 36;
  static constexpr int kTrackHeight = 20;
  static constexpr int kSlideMs = 120;

  // `onToggle` gets the value asked for: the opposite of the one shown.
  ZkSwitch(const QString& key, const QString& label, bool on, std::function<void(bool)> onToggle,
           QWidget* parent = nullptr);

  bool isOn() const { return on_; }
  // Shows `on`, sliding there when it changed.
  void setOn(bool on);

  QAccessible::Role accessibleRole() const override { return QAccessible::CheckBox; }
  std::optional<bool> accessibleChecked() const override { return on_; }
  QSize sizeHint() const override { return QSize(kWidth, kHeight); }
  QSize minimumSizeHint() const override { return sizeHint(); }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  bool on_;
  std::function<void(bool)> onToggle_;
  QVariantAnimation slide_;
};

}  // namespace zentrik
