/*
 * Lays out a column of children on a painted card and turns Return and Escape into the panel's
 * bindings. The shortcuts call enter() and escape(), which run the function given in the options
 * or else close the window's topmost panel.
 */
#include "screens/panels/zk_panel.h"

#include <QPainter>
#include <QPainterPath>
#include <QShortcut>
#include <QVBoxLayout>

#include "screens/panels/show_panel.h"
#include "screens/theme/tokens.h"

namespace zentrik {

ZkPanel::ZkPanel(Options options, const std::vector<QWidget*>& children, QWidget* parent)
    : QWidget(parent), options_(std::move(options)), column_(new QVBoxLayout(this)) {
  // Read from options_, since the parameter has been moved from.
  column_->setContentsMargins(options_.padding);
  column_->setSpacing(0);
  // Keeps the card from being made smaller than its content's minimum size.
  column_->setSizeConstraint(QLayout::SetMinimumSize);
  for (QWidget* child : children) column_->addWidget(child);
  setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Maximum);
  // The card holds the keys while the focus is anywhere inside it.
  setFocusPolicy(Qt::NoFocus);
  // The shortcut context limits each key to when the focus is on the card or a widget inside it.
  const auto bind = [this](Qt::Key key, void (ZkPanel::*action)()) {
    auto* shortcut = new QShortcut(QKeySequence(key), this);
    shortcut->setContext(Qt::WidgetWithChildrenShortcut);
    shortcut->setAutoRepeat(true);
    connect(shortcut, &QShortcut::activated, this, action);
  };
  bind(Qt::Key_Return, &ZkPanel::enter);
  bind(Qt::Key_Escape, &ZkPanel::escape);
}

void ZkPanel::enter() {
  if (options_.onEnter)
    options_.onEnter();
  else
    closePanel(this);
}

void ZkPanel::escape() {
  if (options_.onEscape)
    options_.onEscape();
  else
    closePanel(this);
}

// Asks for the full maxWidth and the height the column needs at that width, so wrapped text is
// counted. With the default 340 and padding of 24 a side, the children get 292.
QSize ZkPanel::sizeHint() const {
  const int w = options_.maxWidth;
  const int h =
      column_->hasHeightForWidth() ? column_->heightForWidth(w) : column_->sizeHint().height();
  return QSize(w, h);
}

void ZkPanel::paintEvent(QPaintEvent*) {
  const ZkTokens& t = zk();
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  QPainterPath card;
  // The half-pixel inset centres the 1-pixel border on whole pixels: on a card 340 wide the path
  // runs from 0.5 to 339.5 and the stroke covers 0 to 340, with nothing clipped.
  card.addRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), kRadius, kRadius);
  painter.fillPath(card, t.bg);
  painter.setPen(QPen(t.line, 1));
  painter.drawPath(card);
}

}  // namespace zentrik
