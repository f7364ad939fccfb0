/*
 * Turns the shared motion state into the run button's label, cursor and face. Motion notifications
 * and resizes end in refresh, which takes text and colour from pillLabel, places the label by
 * faceTop and asks for a repaint; paintEvent then draws the face from the same state. Pointer
 * entry and exit write the hover flag back into that state, while presses leave through the
 * callbacks.
 */
#include "screens/home/pill_button.h"

#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>

#include <algorithm>
#include <cmath>

#include "screens/home/home_texts.h"
#include "screens/motion/motion.h"
#include "screens/motion/motion_scope.h"
#include "screens/motion/watcher.h"
#include "screens/theme/tokens.h"
#include "screens/theme/type.h"
#include "screens/widgets/zk_text.h"

namespace zentrik {

namespace {

// From this long after a stop request the label counts down to the worker being killed.
constexpr double kCountdownAfter = 3;

// While a run goes, presses in its first 0.6 s and presses while stopping are ignored.
bool pressIgnored(const Motion& m) {
  // A run without a start time has no initial quiet period. Here the result just picks the cursor;
  // it does not block a press.
  return m.running && (m.stopping || (m.runStart && m.now - *m.runStart < 0.6));
}

}  // namespace

PillLabel pillLabel(const Palette& tokens, const Motion& m, bool armedByKey) {
  if (!m.running) return {"Run Benchmark", kWhite};
  // Stopping is tested before the arm window, so a window that is still open cannot bring the arm
  // text back.
  if (m.stopping) {
    if (m.stopAt && m.stopForceSeconds && m.now - *m.stopAt >= kCountdownAfter) {
      // With 10 s allowed and 4.2 s gone, ceil(5.8) shows 6. Past the deadline the difference
      // turns negative and the clamp below holds the count at 0.
      const double left = std::ceil(*m.stopForceSeconds - (m.now - *m.stopAt));
      const auto n = static_cast<long long>(std::max(left, 0.0));
      return {"Stopping\u2026 (forcing in " + std::to_string(n) + " s)", tokens.text};
    }
    return {"Stopping" + cyclingDots(m.now), tokens.text};
  }
  if (m.now < m.armedUntil)
    return {armedByKey ? "Esc again to stop" : "Click again to stop", tokens.text};
  return {"Stop Benchmark", m.flashColor("btntext").value_or(tokens.text)};
}

PillButton::PillButton(std::function<void()> onPressed, std::function<void()> onPressDown,
                       double layoutWidth, QWidget* parent)
    : ZkFocusable(std::move(onPressed), kRadius, parent),
      motion_(MotionScope::of(parent)),
      onPressDown_(std::move(onPressDown)) {
  label_ = new ZkText("pill-label", ZkType::button(), Qt::white, {}, this);
  label_->setAlignment(Qt::AlignHCenter);
  present("run-button", {});
  setFixedSize(static_cast<int>(layoutWidth), kHeight);
  Watcher::of(this).hold(motion_.listen([this] { refresh(); }));
  refresh();
}

void PillButton::setArmedByKey(bool armedByKey) {
  if (armedByKey == armedByKey_) return;
  armedByKey_ = armedByKey;
  refresh();
}

void PillButton::setLayoutWidth(double width) {
  setFixedWidth(static_cast<int>(width));
}

int PillButton::faceTop() const {
  return motion_.now < motion_.pressedUntil ? 3 : 2;
}

void PillButton::refresh() {
  const PillLabel label = pillLabel(motion_.tokens, motion_, armedByKey_);
  const QString text = QString::fromStdString(label.text);
  label_->setText(text);
  label_->setColor(toQColor(label.color));
  // Setting the name notifies assistive technology, and refresh runs on motion notifications, so
  // an unchanged name is left alone.
  if (accessibleName() != text) setAccessibleName(text);
  const Qt::CursorShape shape = pressIgnored(motion_) ? Qt::ArrowCursor : Qt::PointingHandCursor;
  if (cursor().shape() != shape) setCursor(shape);
  const int labelTop = faceTop() + kFaceHeight / 2 -
                       static_cast<int>(std::ceil(ZkType::lineHeight(ZkType::button()))) / 2;
  if (label_->y() != labelTop || label_->width() != width())
    label_->setGeometry(0, labelTop, width(), label_->sizeHint().height());
  update();
}

// The label spans the whole button, so a new width has to reach it through refresh.
void PillButton::resizeEvent(QResizeEvent* event) {
  ZkFocusable::resizeEvent(event);
  refresh();
}

void PillButton::paintEvent(QPaintEvent*) {
  const Motion::PaintGuard guard(motion_);
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  QPainterPath face;
  face.addRoundedRect(QRectF(0, faceTop(), width(), kFaceHeight), kRadius, kRadius);
  painter.fillPath(face, toQColor(motion_.buttonColor));
}

void PillButton::enterEvent(QEnterEvent* event) {
  motion_.hover = true;
  motion_.poke();
  ZkFocusable::enterEvent(event);
}

void PillButton::leaveEvent(QEvent* event) {
  motion_.hover = false;
  motion_.poke();
  ZkFocusable::leaveEvent(event);
}

void PillButton::mousePressEvent(QMouseEvent* event) {
  ZkFocusable::mousePressEvent(event);
  // Runs after the base class has handled the press and without asking pressIgnored, so the
  // receiver also hears presses made while stopping.
  if (event->button() == Qt::LeftButton && onPressDown_) onPressDown_();
}

}  // namespace zentrik
