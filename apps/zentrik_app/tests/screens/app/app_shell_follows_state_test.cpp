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

#include "base/atomic_write.h"
#include "engine_host_support.h"
#include "event_pump.h"
#include "run/results.h"
#include "run_maps.h"
#include "screens/app/app_shell.h"
#include "screens/home/home_screen.h"
#include "screens/panels/show_panel.h"
#include "screens/panels/update_panel.h"
#include "scripted_host.h"
#include "session_app.h"
#include "shell_fixture.h"
#include "state/updates/update_controller.h"
#include "test_support.h"
#include "window_helpers.h"

namespace zentrik {
namespace {

using namespace std::chrono_literals;

using testing::Shell;

// Whether the home screen shows its "View Reports" link.
bool reportsLink(Shell& s) {
  QWidget* link = s.shell->home()->findChild<QWidget*>("view-report");
  return link != nullptr && link->isVisibleTo(s.shell);
}

// Starts the shell with the engine host answering every report with one file of the folder.
void startReporting(Shell& s) {
  s.host->report = [&s](const Json&, const std::optional<UploadState>&) {
    return std::optional<std::string>(s.data.file("reports/20260301-100000_aaaaaaaa.html"));
  };
  s.start();
}

TEST(AppShellFollowsState, ClosingThePromptedUpdatePanelLeavesItClosed) {
  Shell s;
  startReporting(s);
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
    startReporting(s);
    EXPECT_TRUE(s.shell->hasReports());
    EXPECT_TRUE(reportsLink(s));
    EXPECT_TRUE(s.shell->menuValues().contains("report"));
  }
  {
    SCOPED_TRACE("the first run saved in this start");
    Shell s;
    startReporting(s);
    EXPECT_FALSE(reportsLink(s));
    EXPECT_FALSE(s.shell->menuValues().contains("report"));
    Json record = testing::cpuRecord(3.0);
    record["id"] = uuid4();
    s.host->runs.push_back(testing::ScriptedRun{{}, record, nullptr});
    ASSERT_EQ(s.app->press(), PressOutcome::started);
    ASSERT_TRUE(s.app->awaitEnd());
    EXPECT_TRUE(s.shell->hasReports());
    EXPECT_TRUE(reportsLink(s));
    EXPECT_TRUE(s.shell->menuValues().contains("report"));
  }
}

}  // namespace
}  // namespace zentrik
