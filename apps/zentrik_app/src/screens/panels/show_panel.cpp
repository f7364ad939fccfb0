#include "screens/panels/show_panel.h"

#include <QApplication>
#include <QGraphicsOpacityEffect>
#include <QMouseEvent>
#include <QPainter>
#include <QTimer>

#include <algorithm>

#include "screens/motion/motion_scope.h"
#include "screens/panels/zk_panel.h"

namespace zentrik {

PanelRoute::PanelRoute(PanelLayer* layer, QWidget* opener, Motion* motion, bool dismissible)
    : QWidget(layer), layer_(layer), opener_(opener), dismissible_(dismissible) {
  if (motion) new MotionScope(this, *motion);
  setGeometry(layer->rect());
  fade_.setDuration(kFadeMs);
  connect(&fade_, &QVariantAnimation::valueChanged, this, [this](const QVariant& value) {
    opacity_ = value.toDouble();
    if (auto* effect = qobject_cast<QGraphicsOpacityEffect*>(graphicsEffect()))
      effect->setOpacity(opacity_);
  });
}

void PanelRoute::setPage(QWidget* page) {
  page_ = page;
  page_->setParent(this);
  page_->installEventFilter(this);
  placePage();
  page_->show();
}

// The page at its width (its ZkPanel's greatest width, never wider than the window) and the
// height it asks for at that width, centred.
void PanelRoute::placePage() {
  if (!page_) return;
  const auto* panel = qobject_cast<const ZkPanel*>(page_);
  const int wanted = panel ? panel->maxWidth() : page_->sizeHint().width();
  const int w = std::min(wanted, width());
  const int asked =
      page_->hasHeightForWidth() ? page_->heightForWidth(w) : page_->sizeHint().height();
  const int h = std::min(std::max(asked, page_->minimumSizeHint().height()), height());
  page_->setGeometry((width() - w) / 2, (height() - h) / 2, w, h);
}

QWidget* PanelRoute::focusTarget() const {
  if (!page_) return const_cast<PanelRoute*>(this);
  if (auto* panel = qobject_cast<ZkPanel*>(page_)) return panel;
  if (auto* panel = page_->findChild<ZkPanel*>()) return panel;
  return page_;
}

void PanelRoute::fade(double to, std::function<void()> done) {
  // The effect is there only while the opacity moves, so a settled panel paints as it is.
  if (!graphicsEffect()) {
    auto* effect = new QGraphicsOpacityEffect(this);
    effect->setOpacity(opacity_);
    setGraphicsEffect(effect);
  }
  fade_.stop();
  fade_.setStartValue(opacity_);
  fade_.setEndValue(to);
  disconnect(fadeDone_);
  fadeDone_ = connect(&fade_, &QVariantAnimation::finished, this, [this, done = std::move(done)] {
    setGraphicsEffect(nullptr);
    done();
  });
  fade_.start();
}

void PanelRoute::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.fillRect(rect(), QColor::fromRgba(kBarrier));
}

void PanelRoute::mousePressEvent(QMouseEvent* event) {
  event->accept();
  const bool onBarrier = !page_ || !page_->geometry().contains(event->position().toPoint());
  if (onBarrier && dismissible_ && !closing_ && layer_->top() == this) layer_->pop();
}

void PanelRoute::resizeEvent(QResizeEvent* event) {
  placePage();
  QWidget::resizeEvent(event);
}

bool PanelRoute::eventFilter(QObject* watched, QEvent* event) {
  if (watched == page_ && event->type() == QEvent::LayoutRequest) placePage();
  return false;
}

// Tab and Backtab go round the panel's own controls and never leave it.
bool PanelRoute::focusNextPrevChild(bool next) {
  std::vector<QWidget*> chain;
  for (QWidget* w = nextInFocusChain(); w != this; w = w->nextInFocusChain()) {
    if (isAncestorOf(w) && (w->focusPolicy() & Qt::TabFocus) && w->isVisibleTo(this) &&
        w->isEnabled())
      chain.push_back(w);
  }
  if (chain.empty()) return true;
  QWidget* current = QApplication::focusWidget();
  auto at = std::find(chain.begin(), chain.end(), current);
  QWidget* target;
  if (at == chain.end())
    target = next ? chain.front() : chain.back();
  else if (next)
    target = std::next(at) == chain.end() ? chain.front() : *std::next(at);
  else
    target = at == chain.begin() ? chain.back() : *std::prev(at);
  target->setFocus(next ? Qt::TabFocusReason : Qt::BacktabFocusReason);
  return true;
}

PanelLayer& PanelLayer::of(QWidget* window) {
  if (auto* found = window->findChild<PanelLayer*>(QString(), Qt::FindDirectChildrenOnly))
    return *found;
  return *new PanelLayer(window);
}

PanelLayer::PanelLayer(QWidget* window) : QWidget(window) {
  setGeometry(window->rect());
  hide();
  window->installEventFilter(this);
  connect(qApp, &QApplication::focusChanged, this,
          [this](QWidget*, QWidget* now) { keepFocus(now); });
}

bool PanelLayer::eventFilter(QObject* watched, QEvent* event) {
  if (watched == parentWidget() && event->type() == QEvent::Resize) {
    setGeometry(parentWidget()->rect());
    for (QObject* child : children()) {
      if (auto* route = qobject_cast<PanelRoute*>(child)) route->setGeometry(rect());
    }
  }
  return false;
}

PanelRoute* PanelLayer::push(QWidget* opener, const std::function<QWidget*()>& builder,
                             Motion* motion, bool dismissible) {
  if (routes_.empty()) {
    // The window's own focus widget: it is kept while the window is not active (then the
    // application has no focus widget), and gets the focus when the window becomes active.
    QWidget* focus = window()->focusWidget();
    focusBefore_ = focus && !isAncestorOf(focus) ? focus : nullptr;
  }
  auto* route = new PanelRoute(this, opener, motion, dismissible);
  routes_.push_back(route);
  route->setPage(builder());
  setAttribute(Qt::WA_TransparentForMouseEvents, false);
  show();
  raise();
  route->show();
  route->raise();
  focusTop();
  route->fade(1.0, [] {});
  return route;
}

void PanelLayer::pop() {
  if (routes_.empty()) return;
  PanelRoute* route = routes_.back();
  routes_.pop_back();
  route->closing_ = true;
  route->setAttribute(Qt::WA_TransparentForMouseEvents);
  if (!routes_.empty()) {
    focusTop();
  } else {
    // Nothing open any more: the pointer reaches the window again, and the focus goes back.
    setAttribute(Qt::WA_TransparentForMouseEvents);
    if (QWidget* next = focusAfter(route))
      next->setFocus(Qt::OtherFocusReason);
    else
      route->clearFocus();
  }
  route->setEnabled(false);
  ++fading_;
  emit route->closed();
  route->fade(0.0, [this, route] { routeGone(route); });
}

// What had the focus before the panels opened, while it can still take it; else the focus
// home above the widget the panel was opened over.
QWidget* PanelLayer::focusAfter(const PanelRoute* route) const {
  QWidget* before = focusBefore_;
  if (before && before->isEnabled() && before->isVisibleTo(window())) return before;
  const QWidget* opener = route->opener_;
  auto* home = opener ? nearestScope<PanelFocusHome>(opener) : nullptr;
  return home ? home->node() : nullptr;
}

void PanelLayer::routeGone(PanelRoute* route) {
  --fading_;
  route->deleteLater();
  if (routes_.empty() && fading_ == 0) hide();
}

void PanelLayer::focusTop() {
  if (PanelRoute* route = top()) route->focusTarget()->setFocus(Qt::OtherFocusReason);
}

// The focus stays in the topmost panel: when it moves out (or its widget goes away, as when a
// panel rebuilds its content) the panel takes it back after the current event.
void PanelLayer::keepFocus(QWidget* now) {
  PanelRoute* route = top();
  if (!route || (now && route->isAncestorOf(now))) return;
  if (now && now->window() != window()) return;     // a popup or another window has it
  if (!now && !window()->isActiveWindow()) return;  // the window went to the background
  QTimer::singleShot(0, this, [this] {
    PanelRoute* current = top();
    QWidget* focus = QApplication::focusWidget();
    if (current && !(focus && current->isAncestorOf(focus))) focusTop();
  });
}

PanelRoute* showPanel(QWidget* host, const std::function<QWidget*()>& builder, Motion* motion,
                      bool dismissible) {
  return PanelLayer::of(host->window()).push(host, builder, motion, dismissible);
}

void closePanel(const QWidget* from) {
  QWidget* window = from->window();
  if (auto* layer = window->findChild<PanelLayer*>(QString(), Qt::FindDirectChildrenOnly))
    layer->pop();
}

}  // namespace zentrik
