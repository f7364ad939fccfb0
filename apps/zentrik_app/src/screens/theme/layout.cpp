#include "screens/theme/layout.h"

#include <QEvent>
#include <QGuiApplication>
#include <QScreen>
#include <QWidget>
#include <QWindow>

#include "screens/theme/scope.h"

namespace zentrik {

std::optional<double> ZkLayout::screenHeight() {
  const QList<QScreen*> screens = QGuiApplication::screens();
  if (screens.isEmpty()) return std::nullopt;
  // Qt's screen geometry is in logical pixels already: the device height over its pixel ratio.
  return screens.first()->geometry().height();
}

ZkLayout ZkLayout::forScreenHeight(std::optional<double> height) {
  ZkLayout layout;
  layout.compact = height.has_value() && *height < 900;
  return layout;
}

ZkLayout ZkLayout::of(const QWidget* w) {
  const LayoutScope* scope = LayoutScope::find(w);
  return scope ? scope->layout() : ZkLayout{};
}

LayoutScope::LayoutScope(QWidget* host)
    : QObject(host), host_(host), value_(ZkLayout::forScreenHeight(ZkLayout::screenHeight())) {
  host_->installEventFilter(this);
  followWindow();
  followScreens();
  auto* app = qGuiApp;
  // Queued: a screen being removed is still in the list while its signal is delivered.
  const auto screensChanged = [this] {
    followScreens();
    recompute();
  };
  connect(app, &QGuiApplication::screenAdded, this, screensChanged, Qt::QueuedConnection);
  connect(app, &QGuiApplication::screenRemoved, this, screensChanged, Qt::QueuedConnection);
  connect(app, &QGuiApplication::primaryScreenChanged, this, [this] { recompute(); });
}

LayoutScope::LayoutScope(QWidget* host, ZkLayout fixed)
    : QObject(host), host_(host), value_(fixed), fixed_(true) {}

Subscription LayoutScope::watch(std::function<void(const ZkLayout&)> fn) {
  return value_.watch(std::move(fn));
}

void LayoutScope::recompute() {
  if (fixed_) return;
  const ZkLayout next = ZkLayout::forScreenHeight(ZkLayout::screenHeight());
  if (next != value_.get()) value_.set(next);
}

LayoutScope* LayoutScope::find(const QWidget* w) {
  return nearestScope<LayoutScope>(w);
}

bool LayoutScope::eventFilter(QObject* watched, QEvent* event) {
  switch (event->type()) {
    case QEvent::ParentChange:
    case QEvent::Show:
    case QEvent::WinIdChange:
      if (watched == host_) followWindow();
      recompute();
      break;
    case QEvent::Resize:
    case QEvent::Move:
    case QEvent::ScreenChangeInternal:
      recompute();
      break;
    default:
      break;
  }
  return false;
}

// The window that holds the host: its geometry events, and its screen once it has a native
// window.
void LayoutScope::followWindow() {
  QWidget* window = host_->window();
  if (window != window_) {
    if (window_ && window_ != host_) window_->removeEventFilter(this);
    window_ = window;
    if (window_ != host_) window_->installEventFilter(this);
  }
  disconnect(windowScreen_);
  if (QWindow* handle = window_->windowHandle())
    windowScreen_ = connect(handle, &QWindow::screenChanged, this, [this] { recompute(); });
}

// The first screen's geometry, which decides the compact spacing.
void LayoutScope::followScreens() {
  disconnect(firstScreen_);
  const QList<QScreen*> screens = QGuiApplication::screens();
  if (!screens.isEmpty())
    firstScreen_ =
        connect(screens.first(), &QScreen::geometryChanged, this, [this] { recompute(); });
}

}  // namespace zentrik
