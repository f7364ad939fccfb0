// The host's side of "zentrik/updater": the application, having read the update feed itself and
// found a newer version, asks with "check" for the updater library to run; the library shows its
// own window, downloads, verifies and installs. The bridge loads <folder>/libwinsparkle.so at the
// first "check" (again at each one until it is ready), configures and initialises it once, starts
// each check, sends "sessionClosed" to the application when an updater session ends and closes
// the main window when the updater asks the application to shut down. No updater library ships
// on Linux, so there every "check" answers "unavailable".
//
// The library calls back on threads of its own: a callback only posts a queued call to the
// application object, and only while the bridge lives; that call then acts on the UI thread.
// One bridge at a time per process.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "channels/method_channel.h"
#include "native_library.h"

namespace zentrik {

class UpdaterBridge {
 public:
  // The updater library's file name in its folder.
  static constexpr const char* kLibraryName = "libwinsparkle.so";

  // Serves "zentrik/updater" on `hub` (which must outlive the bridge) with the library of
  // `libraryFolder`; `closeWindow` closes the main window on the updater's shutdown request.
  UpdaterBridge(ChannelHub& hub, std::string libraryFolder, std::function<void()> closeWindow);
  // Callbacks from now on post nothing; a ready library is cleaned up; the channel goes. The
  // library stays loaded until the process ends.
  ~UpdaterBridge();
  UpdaterBridge(const UpdaterBridge&) = delete;
  UpdaterBridge& operator=(const UpdaterBridge&) = delete;

  // Sends "sessionClosed" to the application without waiting for an answer.
  void notifySessionClosed();
  // Closes the main window: the updater is about to install.
  void closeWindow();

 private:
  MethodResult handleCall(const MethodCall& call);
  // Loads and configures the library once; false (not ready, so the next check tries again)
  // when it is missing, lacks a required export or refuses the key.
  bool ensureReady(const Value& arguments);

  MethodChannel channel_;
  std::string libraryFolder_;
  std::function<void()> closeWindow_;
  std::optional<NativeLibrary> library_;  // the latest load tried
  bool ready_ = false;
};

}  // namespace zentrik
