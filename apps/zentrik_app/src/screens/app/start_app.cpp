/*
 * Builds the application's object tree in dependency order: window behaviour, directories and
 * environment, state container, theme, then the shell. Callers receive it as a plain widget whose
 * destruction takes the parts down in reverse, screens before state.
 */
#include "screens/app/start_app.h"

#include <QApplication>
#include <QLocale>
#include <QVBoxLayout>

#include <iostream>

#include "base/platform.h"
#include "component_store.h"
#include "current_build_config.h"
#include "install_consent.h"
#include "native_library.h"
#include "paths.h"
#include "screens/app/app_shell.h"
#include "screens/app/open_report_file.h"
#include "screens/panels/show_panel.h"
#include "screens/theme/layout.h"
#include "screens/theme/tokens.h"
#include "screens/window/window_behaviour.h"
#include "state/host/app_container.h"
#include "state/host/local_engine_host.h"
#include "state/updates/update_controller.h"

namespace zentrik {

namespace {

// What the main window holds: the window behaviour, the state container and, over them, the
// root shell under the layout values.
class AppRoot : public QWidget {
 public:
  AppRoot(ChannelHub& hub, WindowControl& window) : behaviour_(window, hub) {
    behaviour_.initWindow();
    const BuildConfig& config = currentBuildConfig();
    const std::string dataDir = resolveDataDir(config);
    // Needs the data directory, so that is resolved first.
    const std::optional<std::string> workloadsDir =
        resolveWorkloadsDir(config, dataDir, ensureStorePack, bundleExecutable());
    auto env = std::make_shared<const AppEnv>(AppEnv{dataDir, workloadsDir, std::nullopt, config});
    std::cout << startupLine(*env) << std::endl;
    // Comes before the shell, which reads whether the terms are accepted as soon as it is built.
    ensureAccepted(dataDir, installerAcceptedTerms());

    app_ = std::make_unique<AppContainer>(env, std::make_shared<LocalEngineHost>(env),
                                          [](const std::string& path) { openReportFile(path); });
    // Update checks hand over to the host's updater on its channels.
    app_->make<UpdateController>(hub);

    buildTheme(*qApp);
    // Default-constructed locales use US English from here on, whatever the system is set to.
    QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
    new LayoutScope(this);
    auto* fill = new QVBoxLayout(this);
    fill->setContentsMargins(0, 0, 0, 0);
    shell_ = new AppShell(*app_, behaviour_, this);
    fill->addWidget(shell_);
  }

  // The screens and the panels over them go before the state they show.
  ~AppRoot() override {
    // Inside another window, the panel layers hang directly on that window and would outlive this
    // widget, so they are deleted here.
    if (QWidget* top = window(); top != this) {
      for (auto* layer : top->findChildren<PanelLayer*>(QString(), Qt::FindDirectChildrenOnly))
        delete layer;
    }
    // Left to the base class, the shell would be deleted only after the members below, to which it
    // holds references.
    delete shell_;
  }

 private:
  // Declared first and so destroyed last, after the container.
  WindowBehaviour behaviour_;
  std::unique_ptr<AppContainer> app_;
  AppShell* shell_ = nullptr;
};

}  // namespace

std::string startupLine(const AppEnv& env) {
  const std::string& platform = buildPlatform();
  // Keeps the part before the first dash: "linux-x64" gives "linux". Without a dash the whole name
  // stays.
  return "Zentrik " + platform.substr(0, platform.find('-')) + ": data " + env.dataDir + "; pack " +
         env.workloadsDir.value_or("none");
}

std::unique_ptr<QWidget> startApp(ChannelHub& hub, WindowControl& window) {
  return std::make_unique<AppRoot>(hub, window);
}

}  // namespace zentrik
