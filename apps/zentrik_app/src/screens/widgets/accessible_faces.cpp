/*
 * Gives Qt's accessibility an interface for the two kinds of widget it has to describe. Once
 * installed, accessibleFor is asked for an object's interface and picks one by type. A focusable
 * control gets FocusableAccessible, which reads role and checked state from the control and sends
 * a press to activate(), the same path that keys and clicks take.
 */
#include "screens/widgets/accessible_faces.h"

#include <QAccessibleWidget>

#include <mutex>

#include "screens/widgets/focusable.h"
#include "screens/widgets/zk_text.h"

namespace zentrik {

namespace {

// The accessible face of a focusable control: its role, its on/off state when it has one, and a
// press action that activates it.
class FocusableAccessible : public QAccessibleWidget {
 public:
  // The role is read once, when the interface is made, while state() asks the control afresh on
  // each call.
  explicit FocusableAccessible(ZkFocusable* control)
      : QAccessibleWidget(control, control->accessibleRole()) {}

  QAccessible::State state() const override {
    QAccessible::State state = QAccessibleWidget::state();
    if (const std::optional<bool> on = static_cast<ZkFocusable*>(widget())->accessibleChecked()) {
      state.checkable = true;
      state.checked = *on;
    }
    return state;
  }

  QStringList actionNames() const override {
    return QStringList{pressAction()} + QAccessibleWidget::actionNames();
  }
  void doAction(const QString& name) override {
    // Other names, such as the one that sets the focus, are left to the base class.
    if (name == pressAction())
      static_cast<ZkFocusable*>(widget())->activate();
    else
      QAccessibleWidget::doAction(name);
  }
};

QAccessibleInterface* accessibleFor(const QString&, QObject* object) {
  // The casts also match subclasses, so a new kind of control needs no entry here. Null leaves the
  // object to Qt's other factories.
  if (auto* control = qobject_cast<ZkFocusable*>(object)) return new FocusableAccessible(control);
  if (auto* text = qobject_cast<ZkText*>(object))
    return new QAccessibleWidget(text, QAccessible::StaticText);
  return nullptr;
}

}  // namespace

void installAccessibleFaces() {
  static std::once_flag once;
  std::call_once(once, [] { QAccessible::installFactory(accessibleFor); });
}

}  // namespace zentrik
