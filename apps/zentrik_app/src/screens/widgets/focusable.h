// Makes a control reachable from the keyboard: Tab gives it the focus and a 2-pixel ring in
// `accentHi` on top of it; a click neither focuses it nor shows the ring. Enter, numpad Enter and
// Space activate it, unless a shortcut above it takes the key first (the shell's keys on the home
// screen, a panel's Enter), and so does a click. Assistive technology sees it in its role, with a
// press action.
#pragma once

#include <QAccessible>
#include <QWidget>

#include <functional>
#include <optional>

namespace zentrik {

class ZkFocusable : public QWidget {
  Q_OBJECT

 public:
  // The ring's width, and the room a text control keeps between its box and its text, so the
  // ring never covers a glyph: the ring and one pixel of space.
  static constexpr int kRingWidth = 2;
  static constexpr int kRingRoom = kRingWidth + 1;

  // Wraps `child` (made a child of the control, filling it); `radius` is the ring's corner radius.
  ZkFocusable(std::function<void()> onActivate, QWidget* child, qreal radius,
              QWidget* parent = nullptr);
  ~ZkFocusable() override;

  // Whether the focus ring shows: the control has the focus from the keyboard.
  bool focused() const { return focused_; }
  // Hides the ring, keeping the focus (the pointer was used).
  void hideRing();
  qreal radius() const { return radius_; }
  // Runs the control's action.
  void activate();
  void setOnActivate(std::function<void()> onActivate) { onActivate_ = std::move(onActivate); }

  virtual QAccessible::Role accessibleRole() const { return QAccessible::Button; }
  // The on/off state a checkable control tells assistive technology; none for a plain control.
  virtual std::optional<bool> accessibleChecked() const { return std::nullopt; }

 protected:
  // For controls that paint their own face.
  ZkFocusable(std::function<void()> onActivate, qreal radius, QWidget* parent);

  bool event(QEvent* event) override;
  void focusInEvent(QFocusEvent* event) override;
  void focusOutEvent(QFocusEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  // Shows the control as a pressable one: `key` as its objectName, `label` as its accessible
  // name, the hand cursor.
  void present(const QString& key, const QString& label);
  // Forgets a press in progress, so its release is no tap (the pointer was dragged away).
  void cancelTap() { pressedInside_ = false; }

 private:
  class Ring;
  void setFocused(bool focused);

  std::function<void()> onActivate_;
  qreal radius_;
  Ring* ring_ = nullptr;
  bool focused_ = false;
  bool ringBeforeDeactivation_ = false;
  bool pressedInside_ = false;
};

}  // namespace zentrik
