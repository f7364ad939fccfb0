// The run button: one large rounded face whose label follows the run (run, arm to stop, stop,
// stopping with the worker's forcing countdown) and whose colour the animation eases. It only
// reports presses; the home screen decides what they mean.
#pragma once

#include <QColor>
#include <QString>

#include <functional>
#include <string>

#include "screens/widgets/focusable.h"
#include "state/home/palette.h"

namespace zentrik {

class Motion;
class ZkText;

struct PillLabel {
  std::string text;
  Argb color;
  bool operator==(const PillLabel&) const = default;
};

// The label of the run button for the animation state now: "Run Benchmark" while no run goes;
// while stopping, "Stopping" with cycling dots and, from 3 s after the request, "Stopping…
// (forcing in <N> s)"; inside the arm window "Esc again to stop" or "Click again to stop";
// else "Stop Benchmark" in the "btntext" flash's colour.
PillLabel pillLabel(const Palette& tokens, const Motion& motion, bool armedByKey);

class PillButton : public ZkFocusable {
  Q_OBJECT

 public:
  static constexpr int kHeight = 52;
  static constexpr int kFaceHeight = 48;
  static constexpr qreal kRadius = 14;

  // `onPressed` for a tap or a key, `onPressDown` when the pointer goes down on it. `parent`
  // must lie under a MotionScope.
  PillButton(std::function<void()> onPressed, std::function<void()> onPressDown, double layoutWidth,
             QWidget* parent);

  // The stop was armed from the keyboard: the arm label names Escape.
  void setArmedByKey(bool armedByKey);
  void setLayoutWidth(double width);

  const ZkText& labelLine() const { return *label_; }
  // Where the face's top is now: 2, or 3 while the press look lasts.
  int faceTop() const;

 protected:
  void paintEvent(QPaintEvent* event) override;
  void enterEvent(QEnterEvent* event) override;
  void leaveEvent(QEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  void refresh();

  Motion& motion_;
  std::function<void()> onPressDown_;
  bool armedByKey_ = false;
  ZkText* label_;
};

}  // namespace zentrik
