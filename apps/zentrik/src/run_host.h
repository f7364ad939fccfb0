// The host runner: the process around the application's one window.
#pragma once

#include <QWidget>

#include <functional>
#include <memory>

#include "channels/channel_hub.h"
#include "screens/window/window_control.h"

namespace zentrik {

// Builds the application's root widget for the main window; null when it cannot.
using MakeRoot = std::function<std::unique_ptr<QWidget>(ChannelHub& hub, WindowControl& window)>;

// Runs the application and gives the process's exit code. Takes the instance locks "ZentrikApp"
// and "Global-ZentrikApp" for the process's life (a second instance still starts), makes the
// QApplication (Qt takes the arguments it knows; the rest are ignored), the channel hub, the
// hidden main window with its "zentrik/window" handler and the "zentrik/updater" bridge over the
// updater library beside the executable, builds the root, shows the window once
// its first layout is done and runs the event loop: 0 once the window is closed. 1, with a line
// on standard error, when there is no display to open or the window or the root cannot be made.
int runHost(int argc, char** argv, const MakeRoot& makeRoot);

}  // namespace zentrik
