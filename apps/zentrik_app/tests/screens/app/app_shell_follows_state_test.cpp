// The root shell follows its state holders while it runs, offscreen over the real holders and a
// scripted engine host: closing the prompted update panel resets its prompt and leaves it
// closed, and "View Reports" is there whenever a report exists (the latest report of an earlier
// start without any history run, or the report of a run saved in this start).
#include <QTest>
#include <QVBoxLayout>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "../window/recording_window.h"
#include "base/atomic_write.h"
#include "channels/channel_hub.h"
#include "engine_host_support.h"
#include "event_pump.h"
#include "install_consent.h"
#include "manual_ticker.h"
#include "run/results.h"
#include "run_maps.h"
#include "screens/app/app_shell.h"
#include "screens/home/home_screen.h"
#include "screens/panels/show_panel.h"
#include "screens/panels/update_panel.h"
#include "screens/window/window_behaviour.h"
#include "scripted_host.h"
#include "session_app.h"
#include "state/updates/update_controller.h"
#include "test_support.h"
#include "window_helpers.h"

namespace zentrik {
namespace {

using namespace std::chrono_literals;

// The shell of one start over a data folder whose terms are accepted, in a 368 × 800 window.
class Shell {
 public:
  Shell() { acceptTerms(data.path()); }
  ~Shell() { window.reset(); }

  void start() {
    host->report = [this](const Json&, const std::optional<UploadState>&) {
      return std::optional<std::string>(data.file("reports/20260301-100000_aaaaaaaa.html"));
    };
    app = std::make_unique<testing::SessionApp>(testing::devEnv(data.path(), std::nullopt), host);
    app->session();
    behaviour = std::make_unique<WindowBehaviour>(recorder, hub);
    behaviour->initWindow();
    window = std::make_unique<QWidget>();
    window->resize(368, 800);
    auto* fill = new QVBoxLayout(window.get());
    fill->setContentsMargins(0, 0, 0, 0);
    shell = new AppShell(app->app(), *behaviour, window.get(), tickers.factory(), seededRandom(4));
    fill->addWidget(shell);
    ASSERT_TRUE(testing::showActive(*window));
  }

  PanelLayer& layer() { return PanelLayer::of(window.get()); }
  // Whether the home screen shows its "View Reports" link.
  bool reportsLink() {
    QWidget* link = shell->home()->findChild<QWidget*>("view-report");
    return link != nullptr && link->isVisibleTo(shell);
  }

  testing::TempDir data;
  std::shared_ptr<testing::ScriptedHost> host = std::make_shared<testing::ScriptedHost>();
  std::unique_ptr<testing::SessionApp> app;
  ChannelHub hub;
  testing::RecordingWindow recorder;
  std::unique_ptr<WindowBehaviour> behaviour;
  testing::ManualTickers tickers;
  std::unique_ptr<QWidget> window;
  AppShell* shell = nullptr;
};

TEST(AppShellFollowsState, ClosingThePromptedUpdatePanelLeavesItClosed) {
  Shell s;
  s.start();
  UpdateController& updates = s.app->app().updates();
  // A development build refuses the check and says why in the panel.
  updates.checkManually();
  ASSERT_EQ(s.layer().routes().size(), 1u);
  auto* panel = qobject_cast<UpdatePanel*>(s.layer().top()->page());
  ASSERT_NE(panel, nullptr);
  QWidget* close = panel->findChild<QWidget*>("update-close");
  ASSERT_NE(close, nullptr);
  QTest::mouseClick(close, Qt::LeftButton, {}, close->rect().center());
  EXPECT_EQ(updates.get().prompt, 0);
  EXPECT_TRUE(s.layer().routes().empty());
  // The next refusal opens it again, once.
  updates.checkManually();
  EXPECT_EQ(s.layer().routes().size(), 1u);
}

TEST(AppShellFollowsState, ViewReportsIsShownWheneverAReportExists) {
  {
    SCOPED_TRACE("the latest report of an earlier start, no history run");
    Shell s;
    testing::writeBytes(s.data.file("latest_report.html"), "<html></html>");
    s.start();
    EXPECT_TRUE(s.shell->hasReports());
    EXPECT_TRUE(s.reportsLink());
    EXPECT_TRUE(s.shell->menuValues().contains("report"));
  }
  {
    SCOPED_TRACE("the first run saved in this start");
    Shell s;
    s.start();
    EXPECT_FALSE(s.reportsLink());
    EXPECT_FALSE(s.shell->menuValues().contains("report"));
    Json record = testing::cpuRecord(3.0);
    record["id"] = uuid4();
    s.host->runs.push_back(testing::ScriptedRun{{}, record, nullptr});
    ASSERT_EQ(s.app->press(), PressOutcome::started);
    ASSERT_TRUE(s.app->awaitEnd());
    EXPECT_TRUE(s.shell->hasReports());
    EXPECT_TRUE(s.reportsLink());
    EXPECT_TRUE(s.shell->menuValues().contains("report"));
  }
}

}  // namespace
}  // namespace zentrik
