/*
 * Handles focus, keys and clicks for a control and draws its focus ring as a child widget on top.
 * Focus events decide through setFocused() whether the ring shows, and an application-wide filter
 * hides it on a mouse press. Keys and completed clicks both end in activate(), which runs the
 * callback. The first control constructed installs the filter and the accessible faces for the
 * whole process.
 */
#include "screens/widgets/focusable.h"

#include <QApplication>
#include <QFocusEvent>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QVBoxLayout>

#include <mutex>

#include "screens/theme/tokens.h"
#include "screens/widgets/accessible_faces.h"

namespace zentrik {

namespace {

// Pointer use anywhere hides the ring of the focused control: it shows only while the keyboard
// is what the user works with.
class PointerWatch : public QObject {
 public:
  using QObject::QObject;

 protected:
  bool eventFilter(QObject*, QEvent* event) override {
    if (event->type() == QEvent::MouseButtonPress) {
      // The focus widget can be another one than the widget pressed: after Tab to one control and
      // a click on another, the first keeps its focus but loses its ring. The cast gives null when
      // nothing, or some other widget, has the focus.
      if (auto* control = qobject_cast<ZkFocusable*>(QApplication::focusWidget()))
        control->hideRing();
    }
    // The press goes on to its receiver.
    return false;
  }
};

void installOnce() {
  static std::once_flag once;
  std::call_once(once, [] {
    installAccessibleFaces();
    // The application is the filter's parent and so deletes it.
    qApp->installEventFilter(new PointerWatch(qApp));
  });
}

bool isKeyboardReason(Qt::FocusReason reason) {
  return reason == Qt::TabFocusReason || reason == Qt::BacktabFocusReason ||
         reason == Qt::ShortcutFocusReason;
}

}  // namespace

// The ring: a child above everything else in the control, blind to the pointer.
class ZkFocusable::Ring : public QWidget {
 public:
  explicit Ring(ZkFocusable* owner) : QWidget(owner), owner_(owner) {
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setFocusPolicy(Qt::NoFocus);
    hide();
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QPen pen(zk().accentHi, kRingWidth);
    pen.setJoinStyle(Qt::MiterJoin);
    painter.setPen(pen);
    painter.setBrush(Qt::NoBrush);
    // The border lies inside the control's box, as wide as the ring.
    const qreal inset = kRingWidth / 2.0;
    // The pen is centred on its path, so a path 1 pixel inside the box makes the 2-pixel line
    // cover pixels 0 to 2 from the edge. The corner radius shrinks by the same 1: 6 becomes 5, and
    // 0 stays 0 instead of turning negative.
    const qreal r = std::max<qreal>(0, owner_->radius() - inset);
    painter.drawRoundedRect(QRectF(rect()).adjusted(inset, inset, -inset, -inset), r, r);
  }

 private:
  ZkFocusable* owner_;
};

ZkFocusable::ZkFocusable(std::function<void()> onActivate, qreal radius, QWidget* parent)
    : QWidget(parent), onActivate_(std::move(onActivate)), radius_(radius) {
  installOnce();
  setFocusPolicy(Qt::TabFocus);
  ring_ = new Ring(this);
}

ZkFocusable::ZkFocusable(std::function<void()> onActivate, QWidget* child, qreal radius,
                         QWidget* parent)
    : ZkFocusable(std::move(onActivate), radius, parent) {
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  // The control hugs its child, so the ring lies on the child's edges.
  layout->setSizeConstraint(QLayout::SetMinAndMaxSize);
  layout->addWidget(child);
  // Without this the child could take the focus itself, and Tab would stop twice at one control.
  child->setFocusPolicy(Qt::NoFocus);
  setSizePolicy(child->sizePolicy());
  ring_->raise();
}

ZkFocusable::~ZkFocusable() = default;

void ZkFocusable::activate() {
  if (onActivate_) onActivate_();
}

void ZkFocusable::present(const QString& key, const QString& label) {
  setObjectName(key);
  setAccessibleName(label);
  setCursor(Qt::PointingHandCursor);
}

void ZkFocusable::hideRing() {
  setFocused(false);
}

void ZkFocusable::setFocused(bool focused) {
  // Callers may repeat a state freely; only a change touches the ring.
  if (focused == focused_) return;
  focused_ = focused;
  ring_->setGeometry(rect());
  ring_->raise();
  ring_->setVisible(focused);
}

// The ring's own creation also sends ChildAdded, at a time when ring_ is still null, hence the
// test.
bool ZkFocusable::event(QEvent* event) {
  // Children added later (a face, a label) stay below the ring.
  if (event->type() == QEvent::ChildAdded && ring_) ring_->raise();
  return QWidget::event(event);
}

void ZkFocusable::focusInEvent(QFocusEvent* event) {
  // When the window becomes active again, the ring returns only if it showed before. A control
  // reached by Tab gets it back after a switch to another window and back; one whose ring a click
  // had hidden does not.
  if (event->reason() == Qt::ActiveWindowFocusReason)
    setFocused(ringBeforeDeactivation_);
  else
    setFocused(isKeyboardReason(event->reason()));
  QWidget::focusInEvent(event);
}

void ZkFocusable::focusOutEvent(QFocusEvent* event) {
  // Must be read before setFocused(false) clears focused_. Any other reason for losing the focus
  // resets the memory.
  ringBeforeDeactivation_ = event->reason() == Qt::ActiveWindowFocusReason && focused_;
  setFocused(false);
  QWidget::focusOutEvent(event);
}

void ZkFocusable::keyPressEvent(QKeyEvent* event) {
  const int key = event->key();
  // Numpad Enter carries the keypad modifier, so that one is ignored; Shift+Space or Ctrl+Enter is
  // not plain and goes to the base class.
  const bool plain = (event->modifiers() & ~Qt::KeypadModifier) == Qt::NoModifier;
  if (plain && (key == Qt::Key_Return || key == Qt::Key_Enter || key == Qt::Key_Space)) {
    event->accept();
    activate();
    return;
  }
  QWidget::keyPressEvent(event);
}

void ZkFocusable::mousePressEvent(QMouseEvent* event) {
  // A press of another button stores false, so a right press during a left one cancels the tap.
  pressedInside_ = event->button() == Qt::LeftButton;
  event->accept();
}

void ZkFocusable::mouseReleaseEvent(QMouseEvent* event) {
  // A tap needs a left press on the control and a left release inside its box; a release at x = -1
  // does nothing.
  const bool tap = pressedInside_ && event->button() == Qt::LeftButton &&
                   rect().contains(event->position().toPoint());
  pressedInside_ = false;
  event->accept();
  // The action runs last, when the press is already cleared and the event accepted.
  if (tap) activate();
}

void ZkFocusable::resizeEvent(QResizeEvent* event) {
  // The ring is in no layout, so it has to follow the control's size here.
  ring_->setGeometry(rect());
  QWidget::resizeEvent(event);
}

}  // namespace zentrik
