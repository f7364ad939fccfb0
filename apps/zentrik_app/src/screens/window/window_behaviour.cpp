/*
 * Drives the window through its life by way of WindowControl, and asks the host for content sizes
 * over a method channel. initWindow() must come first: it sets `ready_` and creates the gate. Each
 * successful resize then reports to the gate, which calls showFirst() once, and quitWithFade()
 * ends with the window destroyed. Failures in placing, titling or fading are caught here, so they
 * do not reach the caller.
 */
#include "screens/window/window_behaviour.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <iostream>

#include "screens/window/optical_position.h"

namespace zentrik {

namespace {

constexpr QSize kInitialSize(368, 800);
constexpr double kFadeStep = 0.13;
constexpr double kFadeFloor = 0.02;
constexpr std::chrono::milliseconds kFadeInterval(16);

}  // namespace

WindowBehaviour::WindowBehaviour(WindowControl& window, ChannelHub& hub)
    : window_(window),
      windowChannel_(hub, "zentrik/window"),
      titleMirror_([this](const QString& title) { setWindowTitle(title); }) {
  // Single shot: each fade step arms the timer for the next one, so a failed step leaves nothing
  // running.
  fadeTimer_.setSingleShot(true);
  fadeTimer_.setInterval(kFadeInterval);
  QObject::connect(&fadeTimer_, &QTimer::timeout, [this] { fadeStep(); });
}

void WindowBehaviour::initWindow() {
  ready_ = true;
  gate_.emplace([this] { showFirst(); });
  // The window leaves these states before it is sized, and resizing is locked only after the size
  // is set.
  if (window_.fullScreen()) window_.leaveFullScreen();
  if (window_.maximized()) window_.unmaximize();
  if (window_.minimized()) window_.restore();
  window_.setSize(kInitialSize);
  window_.setBackgroundColor(palette().bg);
  window_.setTitle(QStringLiteral("Zentrik"));
  window_.setResizable(false);
  window_.setMaximizable(false);
}

void WindowBehaviour::fitWindowToContent(QSizeF size, bool planLoaded) {
  if (!ready_) return;
  const Value::Map arguments{{"width", Value(size.width())}, {"height", Value(size.height())}};
  windowChannel_.invokeMethod("setContentSize", Value(arguments),
                              [this, planLoaded](const MethodResult& result) {
                                // The gate hears of a size only after the host has applied it, so
                                // the bounds read in showFirst() are meant to be the fitted ones.
                                // A result that is neither success nor error does nothing.
                                if (result.isSuccess()) {
                                  if (gate_) gate_->sized(planLoaded);
                                } else if (result.isError()) {
                                  // The caller is a size signal with nowhere to take a failure: say
                                  // it where a developer looks.
                                  std::cerr << "Zentrik: setContentSize failed: " << result.code()
                                            << ": " << result.message() << "\n";
                                }
                              });
}

void WindowBehaviour::showFirst() {
  try {
    const QRectF bounds = window_.bounds();
    std::vector<QRectF> displays;
    for (const DisplayInfo& display : window_.displays()) displays.push_back(visibleRect(display));
    const QRectF primary = visibleRect(window_.primaryDisplay());
    // The primary display is moved to the front, because opticalPosition() falls back to the first
    // entry and keeps it on ties. It is inserted even when the list lacked it, so the list is
    // never empty.
    const auto same = std::find(displays.begin(), displays.end(), primary);
    if (same != displays.end()) displays.erase(same);
    displays.insert(displays.begin(), primary);
    window_.setPosition(opticalPosition(bounds.size(), bounds, displays).toPoint());
  } catch (const std::exception&) {
    // Placing is a nicety: the window is shown where it is.
  }
  window_.showWindow();
  window_.focusWindow();
}

void WindowBehaviour::setWindowTitle(const QString& title) {
  if (!ready_) return;
  try {
    window_.setTitle(title);
  } catch (const std::exception&) {
    // The old title stays; the next change tries again.
  }
}

void WindowBehaviour::quitWithFade() {
  if (!ready_ || fading_) return;
  // Never cleared again, since the fade always ends in the window's destruction.
  fading_ = true;
  opacity_ = 1.0;
  fadeStep();
}

void WindowBehaviour::fadeStep() {
  // The last step shown is 0.09; the subtraction then gives about -0.04, below the floor, so the
  // next tick destroys the window. With the first step made at once, that is about 8 * 16 = 128 ms
  // after the call.
  if (opacity_ > kFadeFloor) {
    try {
      window_.setOpacity(opacity_);
      opacity_ -= kFadeStep;
      fadeTimer_.start();
      return;
    } catch (const std::exception&) {
      // A failed step ends the fade.
    }
  }
  window_.destroyWindow();
}

}  // namespace zentrik
