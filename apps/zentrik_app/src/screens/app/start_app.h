// The application's entry, run by the host runner on the UI thread: it prepares the window,
// reads the build configuration, resolves the data and workload folders, prints the start-up
// line, records an installer's acceptance of the terms (none on Linux), makes the state
// container around the local engine host and the desktop's report opener, gives the application
// its theme and locale, and builds the root: the layout values over the root shell.
#pragma once

#include <QWidget>

#include <memory>
#include <string>

#include "channels/channel_hub.h"
#include "screens/window/window_control.h"
#include "state/host/app_env.h"

namespace zentrik {

// "Zentrik <platform>: data <dataDir>; pack <workloadsDir or none>", the platform being this
// build's operating system ("linux").
std::string startupLine(const AppEnv& env);

// The root widget of the main window, talking to the host's `window` and channels on `hub`.
std::unique_ptr<QWidget> startApp(ChannelHub& hub, WindowControl& window);

}  // namespace zentrik
