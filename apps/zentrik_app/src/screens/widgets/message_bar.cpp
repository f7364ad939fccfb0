/*
 * Shows one message bar per window, created on demand as a direct child of that window. post()
 * finds or makes the bar, sets its text, places it, raises it and starts the timer that hides it.
 * An event filter on the window keeps the bar at the bottom on resize and above children added
 * while it shows.
 */
#include "screens/widgets/message_bar.h"

#include <QEvent>
#include <QPainter>
#include <QPainterPath>

#include <algorithm>

#include "screens/theme/tokens.h"
#include "screens/widgets/panel_text.h"

namespace zentrik {

MessageBar::MessageBar(QWidget* window)
    : QWidget(window), label_(panelText("message-text", {}, zk().text)) {
  setObjectName("message-bar");
  // The label was made without a parent; from here on the bar owns it.
  label_->setParent(this);
  setAttribute(Qt::WA_TransparentForMouseEvents);
  setFocusPolicy(Qt::NoFocus);
  hide_.setSingleShot(true);
  hide_.setInterval(kShowFor);
  connect(&hide_, &QTimer::timeout, this, &QWidget::hide);
  window->installEventFilter(this);
  hide();
}

MessageBar* MessageBar::of(const QWidget* from) {
  return from->window()->findChild<MessageBar*>(QString(), Qt::FindDirectChildrenOnly);
}

QString MessageBar::text() const {
  return label_->text();
}

MessageBar& MessageBar::post(QWidget* from, const QString& text) {
  MessageBar* bar = of(from);
  if (!bar) bar = new MessageBar(from->window());
  // The text is set before place(), which derives the bar's height from it.
  bar->label_->setText(text);
  bar->place();
  bar->QWidget::show();
  bar->raise();
  bar->update();
  // Starting a running timer begins its interval again: a second message posted after 3 seconds
  // hides at 7, not at 4.
  bar->hide_.start();
  return *bar;
}

void MessageBar::place() {
  const QWidget* window = parentWidget();
  const int w = window->width() - 2 * kMargin;
  // A window 400 wide gives w = 376 and inner = 348. The lower bound of 1 keeps the label's width
  // positive in a very narrow window.
  const int inner = std::max(w - 2 * kPadding, 1);
  const int h = label_->heightForWidth(inner) + 2 * kPadding;
  setGeometry(kMargin, window->height() - kMargin - h, w, h);
  label_->setGeometry(kPadding, kPadding, inner, h - 2 * kPadding);
}

bool MessageBar::eventFilter(QObject* watched, QEvent* event) {
  if (watched == parentWidget()) {
    if (event->type() == QEvent::Resize) place();
    // Whatever the window shows later (a panel) stays below the message.
    if (event->type() == QEvent::ChildAdded && isVisible()) raise();
  }
  return false;
}

void MessageBar::paintEvent(QPaintEvent*) {
  const ZkTokens& t = zk();
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  QPainterPath card;
  card.addRoundedRect(QRectF(rect()), 6, 6);
  painter.fillPath(card, t.raised);
}

}  // namespace zentrik
