#include "run_host.h"

#include <QApplication>
#include <QMetaObject>

#include <cstdlib>
#include <exception>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "display_check.h"
#include "file_lock.h"
#include "host_window.h"
#include "native_library.h"
#include "updater_bridge.h"

namespace zentrik {

namespace {

std::optional<std::string> environmentValue(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

}  // namespace

int runHost(int argc, char** argv, const MakeRoot& makeRoot) {
  // Held until the process ends and never looked at: a second instance starts all the same.
  const std::optional<NamedLock> appLock = NamedLock::tryAcquire("ZentrikApp");
  const std::optional<NamedLock> globalLock = NamedLock::tryAcquire("Global-ZentrikApp");

  if (!displayConfigured(std::vector<std::string>(argv, argv + argc), environmentValue)) {
    std::cerr << "Zentrik needs a graphical display (DISPLAY is not set)\n";
    return 1;
  }
  QApplication application(argc, argv);
  // The window's own close ends the loop, also when it was never shown.
  QApplication::setQuitOnLastWindowClosed(false);
  ChannelHub hub;
  std::optional<HostWindow> window;
  // Made after the window and its channel, gone before them.
  std::optional<UpdaterBridge> updater;
  try {
    window.emplace(hub);
    updater.emplace(hub, std::filesystem::path(bundleExecutable()).parent_path().string(),
                    [&window] { window->close(); });
    std::unique_ptr<QWidget> root = makeRoot(hub, *window);
    if (!root) {
      std::cerr << "Zentrik: the application's window content could not be made\n";
      return 1;
    }
    window->setRoot(std::move(root));
  } catch (const std::exception& error) {
    std::cerr << "Zentrik: the main window could not be made: " << error.what() << "\n";
    return 1;
  }
  QObject::connect(&*window, &HostWindow::closed, &application, [] { QCoreApplication::exit(0); });
  // Queued behind the layout requests that building the root posted: the first frame shows it.
  QMetaObject::invokeMethod(
      &*window, [&window] { window->show(); }, Qt::QueuedConnection);
  return QApplication::exec();
}

}  // namespace zentrik
