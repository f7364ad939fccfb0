// A stand-in for the host's main window: records every operation asked of it as one line, keeps
// its bounds, and can be told to fail some operations.
#pragma once

#include <QString>

#include <stdexcept>
#include <string>
#include <vector>

#include "screens/window/window_control.h"

namespace zentrik::testing {

// Operations append their line in the order they arrive, so a test can compare the whole sequence
// at once. The three state flags are set by the test and no operation changes them: after
// leaveFullScreen() the window still reports full screen.
class RecordingWindow : public WindowControl {
 public:
  std::vector<std::string> calls;
  QRect rect{10, 10, 1280, 720};
  bool isFullScreen = false, isMaximized = false, isMinimized = false;
  // The display list and the primary display are separate values, so a test can name a primary
  // that is not in the list. A test that changes one has to set the other itself.
  std::vector<DisplayInfo> screens{{QSize(1920, 1080), QPoint(0, 0), QSize(1920, 1040)}};
  DisplayInfo primary{QSize(1920, 1080), QPoint(0, 0), QSize(1920, 1040)};
  bool failBounds = false, failTitle = false;
  // The steps count from 0, so -1 matches none and no step fails.
  int failOpacityAt = -1;  // the index of the opacity step that fails
  int opacitySteps = 0;

  bool fullScreen() const override { return isFullScreen; }
  bool maximized() const override { return isMaximized; }
  bool minimized() const override { return isMinimized; }
  void leaveFullScreen() override { calls.push_back("leaveFullScreen"); }
  void unmaximize() override { calls.push_back("unmaximize"); }
  void restore() override { calls.push_back("restore"); }
  void setSize(QSize size) override {
    // Keeps the top left corner, so after a resize to 368 x 800 the bounds are still at 10, 10.
    rect.setSize(size);
    calls.push_back("size " + std::to_string(size.width()) + "x" + std::to_string(size.height()));
  }
  void setPosition(QPoint position) override {
    // Moves the rectangle without changing its size; setting the left and top edges alone would
    // resize it.
    rect.moveTopLeft(position);
    calls.push_back("position " + std::to_string(position.x()) + "," +
                    std::to_string(position.y()));
  }
  void setBackgroundColor(Argb color) override {
    // Plain hexadecimal without padding, alpha first, as in "ff0a0b10"; an alpha below 0x10 would
    // give a shorter text.
    calls.push_back("background " + QString::number(color, 16).toStdString());
  }
  void setTitle(const QString& title) override {
    // Throws before the line is recorded, so a refused title leaves no entry in the calls.
    if (failTitle) throw std::runtime_error("no title");
    calls.push_back("title " + title.toStdString());
  }
  void setResizable(bool resizable) override {
    calls.push_back(std::string("resizable ") + (resizable ? "true" : "false"));
  }
  void setMaximizable(bool maximizable) override {
    calls.push_back(std::string("maximizable ") + (maximizable ? "true" : "false"));
  }
  QRect bounds() const override {
    if (failBounds) throw std::runtime_error("no bounds");
    return rect;
  }
  void showWindow() override { calls.push_back("show"); }
  void focusWindow() override { calls.push_back("focus"); }
  void setOpacity(double opacity) override {
    // The counter moves on even when the step throws. With failOpacityAt at 2, steps 0 and 1 are
    // recorded and the third throws without a line.
    if (opacitySteps++ == failOpacityAt) throw std::runtime_error("no opacity");
    // Two fixed decimals keep rounding noise of the fade's arithmetic out of the compared text.
    calls.push_back("opacity " + QString::number(opacity, 'f', 2).toStdString());
  }
  void destroyWindow() override { calls.push_back("destroy"); }
  std::vector<DisplayInfo> displays() const override { return screens; }
  DisplayInfo primaryDisplay() const override { return primary; }

  // The calls that start with `prefix`, in order.
  std::vector<std::string> callsOf(const std::string& prefix) const {
    std::vector<std::string> found;
    // Searching backwards from position 0 can only match at the very start, so a prefix found
    // later in a line does not count.
    for (const std::string& call : calls)
      if (call.rfind(prefix, 0) == 0) found.push_back(call);
    return found;
  }
};

}  // namespace zentrik::testing
