// The root shell over the real state holders for screen tests: a data folder of the test's own,
// the scripted engine host, the container with a run controller on a clock of the test's, the
// window behaviour over a recording window and the shell in a 368 × 800 main window.
#pragma once

#include <QTest>
#include <QVBoxLayout>
#include <QWidget>

#include <map>
#include <memory>
#include <string>

#include "../screens/window/recording_window.h"
#include "channels/channel_hub.h"
#include "engine_host_support.h"
#include "event_pump.h"
#include "install_consent.h"
#include "manual_ticker.h"
#include "results_service.h"
#include "screens/app/app_shell.h"
#include "screens/panels/show_panel.h"
#include "screens/window/window_behaviour.h"
#include "scripted_host.h"
#include "session_app.h"
#include "state/run/run_controller.h"
#include "state/settings/share_controller.h"
#include "test_support.h"
#include "window_helpers.h"

namespace zentrik::testing {

using namespace std::chrono_literals;

// One start of the application: its data folder, the scripted engine host, the container with
// a run controller on a clock of the test's, the window behaviour over a recording window and
// the shell in a 368 × 800 main window.
struct ShellOptions {
  bool accepted = true;               // the terms accepted before the start
  ResultsService* service = nullptr;  // uploads go there
};

class Shell {
 public:
  explicit Shell(ShellOptions options = {}) : options_(options) {
    if (options.accepted) acceptTerms(data.path());
  }
  ~Shell() { window.reset(); }

  // Starts the application over the data folder as it is now.
  void start() {
    std::map<std::string, std::string> knobs;
    if (options_.service) knobs["ZENTRIK_SUBMIT_URL"] = options_.service->submissionsUrl();
    app = std::make_unique<SessionApp>(devEnv(data.path(), std::nullopt, knobs), host);
    container().make<RunController>([this] { return clock; });
    if (options_.service) container().make<ShareController>(options_.service->trust());
    app->session();
    behaviour = std::make_unique<WindowBehaviour>(recorder, hub);
    behaviour->initWindow();
    window = std::make_unique<QWidget>();
    window->resize(368, 800);
    auto* fill = new QVBoxLayout(window.get());
    fill->setContentsMargins(0, 0, 0, 0);
    shell = new AppShell(container(), *behaviour, window.get(), tickers.factory(), seededRandom(4));
    fill->addWidget(shell);
    ASSERT_TRUE(showActive(*window));
    pumpFor(30ms);
  }

  AppContainer& container() { return app->app(); }
  RunPhase phase() { return container().runController().state().phase; }
  PanelLayer& layer() { return PanelLayer::of(window.get()); }
  // The topmost panel's page as a T, or null.
  template <class T>
  T* topPanel() {
    PanelRoute* route = layer().top();
    return route ? qobject_cast<T*>(route->page()) : nullptr;
  }
  void key(Qt::Key key, Qt::KeyboardModifiers modifiers = {}, bool repeat = false) {
    typeKey(*window, key, modifiers, repeat);
    pumpFor(10ms);
  }
  // Whether the window was faded out and destroyed.
  bool destroyed() {
    return pumpUntil([this] { return !recorder.callsOf("destroy").empty(); }, 2s);
  }
  void click(QWidget* w) { QTest::mouseClick(w, Qt::LeftButton, {}, w->rect().center()); }

  TempDir data;
  std::shared_ptr<ScriptedHost> host = std::make_shared<ScriptedHost>();
  std::unique_ptr<SessionApp> app;
  double clock = 100;
  ChannelHub hub;
  RecordingWindow recorder;
  std::unique_ptr<WindowBehaviour> behaviour;
  ManualTickers tickers;
  std::unique_ptr<QWidget> window;
  AppShell* shell = nullptr;

 private:
  ShellOptions options_;
};

}  // namespace zentrik::testing
