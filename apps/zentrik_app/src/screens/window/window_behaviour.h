// The application's side of its one window: prepares it before the first screen is built, fits
// its content area to what the home screen measures, places it once on the display it overlaps
// most and shows it, keeps the title in step with the run and fades the window out on quit.
// Every operation is skipped until initWindow has run. Lives on the UI thread, as long as the
// window it drives.
#pragma once

#include <QSizeF>
#include <QString>
#include <QTimer>

#include <optional>

#include "channels/method_channel.h"
#include "screens/window/show_gate.h"
#include "screens/window/title_mirror.h"
#include "screens/window/window_control.h"

namespace zentrik {

class WindowBehaviour {
 public:
  // Talks to `window` and to the host's "zentrik/window" channel on `hub`; both must outlive
  // this object.
  WindowBehaviour(WindowControl& window, ChannelHub& hub);
  WindowBehaviour(const WindowBehaviour&) = delete;
  WindowBehaviour& operator=(const WindowBehaviour&) = delete;

  // Marks the window ready, starts the show gate's second and prepares the window: out of full
  // screen, maximized or minimized state, 368 x 800, the background colour, the title "Zentrik",
  // then neither resizable nor maximizable.
  void initWindow();

  // Asks the host to fit the content area to `size`; once it has, tells the show gate. A host
  // without the window channel leaves the window as it is and the gate closed.
  void fitWindowToContent(QSizeF size, bool planLoaded);

  // The title keeper the home screen feeds.
  TitleMirror& titleMirror() { return titleMirror_; }

  // Eight opacity steps 16 ms apart from 1.0 down to 0.09, then the window is destroyed; a step
  // that fails destroys it at once. A second call while fading does nothing.
  void quitWithFade();

 private:
  void showFirst();
  void setWindowTitle(const QString& title);
  void fadeStep();

  WindowControl& window_;
  MethodChannel windowChannel_;
  bool ready_ = false;
  std::optional<ShowGate> gate_;
  TitleMirror titleMirror_;
  bool fading_ = false;
  double opacity_ = 1.0;  // the next step's
  QTimer fadeTimer_;
};

}  // namespace zentrik
