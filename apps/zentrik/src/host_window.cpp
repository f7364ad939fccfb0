/*
 * Carries out window operations on a Qt top-level widget, reached by two paths: direct calls
 * through WindowControl and channel calls that handleWindowCall applies to the same widget. The
 * root is held as a plain child, so resizeEvent keeps it stretched over the client area. Every
 * close ends in closeEvent, which only announces it; the object stays alive until its owner
 * destroys it.
 */
#include "host_window.h"

#include <QCloseEvent>
#include <QGuiApplication>
#include <QPalette>
#include <QScreen>

#include <stdexcept>

#include "host_icon.h"
#include "screens/theme/tokens.h"
#include "window_channel.h"

namespace zentrik {

namespace {

// The full size and the visible area differ where a panel takes space: a 1920 x 1080 screen with a
// 40-pixel top bar gives size 1920 x 1080, visible origin (0, 40) and visible size 1920 x 1040.
DisplayInfo displayOf(const QScreen& screen) {
  const QRect visible = screen.availableGeometry();
  return {screen.geometry().size(), visible.topLeft(), visible.size()};
}

}  // namespace

HostWindow::HostWindow(ChannelHub& hub) : windowChannel_(hub, "zentrik/window") {
  setWindowTitle(QStringLiteral("Zentrik"));
  setWindowIcon(hostIcon());
  move(10, 10);
  resize(1280, 720);
  windowChannel_.setMethodCallHandler(
      [this](const MethodCall& call) { return handleWindowCall(call, *this); });
}

// The channel goes first, then the application's root: no call reaches a window that is being
// taken apart, and the root never outlives the window it was given.
HostWindow::~HostWindow() {
  windowChannel_.setMethodCallHandler(nullptr);
  delete root_;
}

// Needs a non-null root. Any earlier root is deleted first, and the new one passes from the
// unique_ptr to this window.
void HostWindow::setRoot(std::unique_ptr<QWidget> root) {
  delete root_;
  root_ = root.release();
  root_->setParent(this);
  root_->setGeometry(rect());
  // Changing a widget's parent hides it, so the root has to be shown again.
  root_->show();
}

bool HostWindow::fullScreen() const {
  return isFullScreen();
}
bool HostWindow::maximized() const {
  return isMaximized();
}
bool HostWindow::minimized() const {
  return isMinimized();
}
void HostWindow::leaveFullScreen() {
  setWindowState(windowState() & ~Qt::WindowFullScreen);
}
void HostWindow::unmaximize() {
  setWindowState(windowState() & ~Qt::WindowMaximized);
}
void HostWindow::restore() {
  setWindowState(windowState() & ~Qt::WindowMinimized);
}

void HostWindow::setSize(QSize size) {
  if (resizable_) {
    resize(size);
  } else {
    // A fixed size is an equal minimum and maximum, so a plain resize would be clamped to the old
    // one; this moves both limits.
    setFixedSize(size);
  }
}

void HostWindow::setPosition(QPoint position) {
  move(position);
}

void HostWindow::setBackgroundColor(Argb color) {
  QPalette colours = palette();
  colours.setColor(QPalette::Window, toQColor(color));
  setPalette(colours);
  setAutoFillBackground(true);
}

void HostWindow::setTitle(const QString& title) {
  setWindowTitle(title);
}

void HostWindow::setResizable(bool resizable) {
  resizable_ = resizable;
  if (resizable) {
    setMinimumSize(0, 0);
    setMaximumSize(QWIDGETSIZE_MAX, QWIDGETSIZE_MAX);
  } else {
    setFixedSize(size());
  }
}

void HostWindow::setMaximizable(bool maximizable) {
  // Naming the hints turns the default set off, so a missing maximize button stays missing.
  Qt::WindowFlags flags = Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                          Qt::WindowSystemMenuHint | Qt::WindowMinimizeButtonHint |
                          Qt::WindowCloseButtonHint;
  if (maximizable) flags |= Qt::WindowMaximizeButtonHint;
  if (flags == windowFlags()) return;
  // New flags hide a shown window; it comes back where it was.
  const bool visible = isVisible();
  setWindowFlags(flags);
  if (visible) show();
}

QRect HostWindow::bounds() const {
  return frameGeometry();
}

void HostWindow::showWindow() {
  if (isMinimized()) {
    // Unlike restore(), showNormal() also clears the maximized and full-screen states.
    showNormal();
  } else {
    show();
  }
}

void HostWindow::focusWindow() {
  raise();
  activateWindow();
}

void HostWindow::setOpacity(double opacity) {
  setWindowOpacity(opacity);
}

void HostWindow::destroyWindow() {
  close();
}

std::vector<DisplayInfo> HostWindow::displays() const {
  std::vector<DisplayInfo> all;
  for (const QScreen* screen : QGuiApplication::screens()) all.push_back(displayOf(*screen));
  return all;
}

DisplayInfo HostWindow::primaryDisplay() const {
  const QScreen* screen = QGuiApplication::primaryScreen();
  if (screen == nullptr) throw std::runtime_error("no display");
  return displayOf(*screen);
}

void HostWindow::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  // No root exists until setRoot, and a size event may come before it.
  if (root_ != nullptr) root_->setGeometry(rect());
}

void HostWindow::closeEvent(QCloseEvent* event) {
  event->accept();
  emit closed();
}

}  // namespace zentrik
