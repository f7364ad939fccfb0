// The root shell offscreen over the real state holders, a scripted engine host, the real window
// behaviour over a recording window and, where uploads matter, the results service stand-in:
// the consent gate, the start-up work after the first frame, the key table, the overflow menu,
// the prompted panels and diagnostics.
#include <QApplication>
#include <QClipboard>
#include <QMenu>
#include <QTest>
#include <QToolButton>
#include <QVBoxLayout>

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "../window/recording_window.h"
#include "base/atomic_write.h"
#include "channels/method_channel.h"
#include "engine_host_support.h"
#include "event_pump.h"
#include "folder_names.h"
#include "install_consent.h"
#include "json/json_parse.h"
#include "json/settings.h"
#include "keep_step.h"
#include "manual_ticker.h"
#include "results_service.h"
#include "run/history.h"
#include "screens/app/app_shell.h"
#include "screens/consent/consent_link.h"
#include "screens/consent/consent_screen.h"
#include "screens/home/home_screen.h"
#include "screens/panels/about_panel.h"
#include "screens/panels/download_panel.h"
#include "screens/panels/reports_panel.h"
#include "screens/panels/settings_panel.h"
#include "screens/panels/show_panel.h"
#include "screens/panels/update_panel.h"
#include "screens/theme/tokens.h"
#include "screens/window/window_behaviour.h"
#include "scripted_host.h"
#include "session_app.h"
#include "shell_fixture.h"
#include "state/downloads/download_controller.h"
#include "state/history/history_store.h"
#include "state/settings/settings_store.h"
#include "state/settings/share_controller.h"
#include "state/updates/update_controller.h"
#include "submit.h"
#include "test_support.h"
#include "window_helpers.h"

namespace zentrik {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::Shell;
using testing::ShellOptions;
using testing::TempDir;

// Queues one submission as a kept run does, then leaves the terms as `terms` says.
void queueOne(const std::string& dataDir, const Json& terms) {
  // The terms are accepted first and overwritten last, so a caller can have a queued submission
  // next to outdated terms, as the consent test does with "2025-06-01".
  acceptTerms(dataDir);
  // A fatal failure here ends only this helper; the calling test goes on, and then fails at its
  // own checks.
  ASSERT_TRUE(testing::keepStep(testing::keptRecord(), dataDir, std::nullopt));
  setSetting("terms_accepted", terms, dataDir);
}

TEST(AppShell, AFirstStartShowsOnlyTheConsentScreenAndAcceptingShowsHome) {
  testing::ResultsService service;
  Shell s({.accepted = false, .service = &service});
  // The files must be in place before start(): the settings store reads settings.json once, at its
  // first use, and does not see later changes of the file.
  queueOne(s.data.path(), "2025-06-01");
  // The left-over journal serves as a marker: start-up work removes it, so its presence further
  // down proves that the work has not run yet.
  testing::writeBytes(s.data.file("run_in_progress.json"), R"({"id": "left"})");
  s.start();
  ASSERT_NE(s.shell->consent(), nullptr);
  EXPECT_EQ(s.shell->home(), nullptr);
  EXPECT_EQ(s.window->findChild<QToolButton*>("overflow"), nullptr);
  // No shortcut exists yet: Ctrl+Q, Ctrl+L and Ctrl+comma do nothing.
  s.key(Qt::Key_Q, Qt::ControlModifier);
  s.key(Qt::Key_L, Qt::ControlModifier);
  s.key(Qt::Key_Comma, Qt::ControlModifier);
  testing::pumpFor(200ms);
  // Quitting fades the window through opacity calls, so an empty record shows that Ctrl+Q did not
  // even begin to quit.
  EXPECT_TRUE(s.recorder.callsOf("opacity").empty());
  EXPECT_EQ(s.layer().top(), nullptr);
  EXPECT_TRUE(fs::exists(s.data.file("run_in_progress.json"))) << "no start-up work yet";
  EXPECT_TRUE(service.received(testing::kSubmissionsPath).empty());

  s.click(s.shell->consent()->findChild<ConsentLink*>("consent-accept"));
  // The wait for the home screen and the later wait for the consent screen to go are separate, so
  // the test allows a moment in which both exist.
  ASSERT_TRUE(testing::pumpUntil([&] { return s.shell->home() != nullptr; }));
  EXPECT_TRUE(termsAccepted(loadSettings(s.data.path())));
  // The literal pins the text written to the file. It has to change together with
  // kCurrentTermsVersion, which is what the acceptance writes.
  EXPECT_EQ(decodeJson(readFile(s.data.file("settings.json"))).at("terms_accepted"), "2026-11-04");
  ASSERT_TRUE(testing::pumpUntil([&] { return s.shell->consent() == nullptr; }));
  EXPECT_NE(s.window->findChild<QToolButton*>("overflow"), nullptr);
  // After the home screen's first frame: the journal is gone and the queue was uploaded once
  // (the acceptance's upload and the start-up one together send it once).
  ASSERT_TRUE(testing::pumpUntil([&] { return !fs::exists(s.data.file("run_in_progress.json")); }));
  ASSERT_TRUE(testing::pumpUntil(
      [&] { return service.received(testing::kSubmissionsPath).size() == 1; }, 60s));
  // The count has just reached 1; the extra time lets a second, unwanted upload show up before the
  // count is checked again.
  testing::pumpFor(300ms);
  EXPECT_EQ(service.received(testing::kSubmissionsPath).size(), 1u);
  EXPECT_TRUE(pendingSubmissions(s.data.path()).empty());
  // The shell's keys work now.
  s.key(Qt::Key_Comma, Qt::ControlModifier);
  EXPECT_NE(s.topPanel<SettingsPanel>(), nullptr);
}

TEST(AppShell, TheStartUpWorkRunsOnceAfterTheFirstFrame) {
  testing::ResultsService service;
  Shell s({.service = &service});
  // With the current terms the consent screen is skipped, so the only upload here comes from the
  // start-up work and not from an acceptance.
  queueOne(s.data.path(), std::string(kCurrentTermsVersion));
  testing::writeBytes(s.data.file("run_in_progress.json"), R"({"id": "left"})");
  s.start();
  ASSERT_NE(s.shell->home(), nullptr);
  EXPECT_EQ(s.shell->consent(), nullptr);
  ASSERT_TRUE(testing::pumpUntil([&] { return !fs::exists(s.data.file("run_in_progress.json")); }));
  ASSERT_TRUE(testing::pumpUntil(
      [&] { return service.received(testing::kSubmissionsPath).size() == 1; }, 60s));
  // Later frames do no start-up work again: a new journal stays, nothing more is sent.
  testing::writeBytes(s.data.file("run_in_progress.json"), R"({"id": "again"})");
  // A second submission is waiting now, so a repeated start-up pass would raise the service's
  // count to 2. The repaint and the resize below provoke the further frames.
  queueOne(s.data.path(), std::string(kCurrentTermsVersion));
  s.shell->home()->repaint();
  s.window->resize(368, 700);
  testing::pumpFor(300ms);
  EXPECT_TRUE(fs::exists(s.data.file("run_in_progress.json")));
  EXPECT_EQ(service.received(testing::kSubmissionsPath).size(), 1u);
  // The home screen's title reaches the window through the title keeper, once for one text.
  const std::vector<std::string> titles = s.recorder.callsOf("title");
  EXPECT_EQ(titles.size(), 2u) << "the window's preparation, then the home screen's";
  for (const std::string& title : titles) EXPECT_EQ(title, "title Zentrik");
}

TEST(AppShell, DeclineQuitsWithTheFadeAndWritesNothing) {
  Shell s({.accepted = false});
  s.start();
  // Taken after the start, so files the start itself creates are not blamed on declining. The
  // comparison covers names only, which is why the terms are read from the settings as well.
  const std::set<std::string> before = testing::namesUnder(s.data.path());
  s.click(s.shell->consent()->findChild<ConsentLink*>("consent-decline"));
  ASSERT_TRUE(s.destroyed());
  // A complete fade makes eight opacity calls; the quit keys are held to the same number.
  EXPECT_EQ(s.recorder.callsOf("opacity").size(), 8u);
  EXPECT_EQ(testing::namesUnder(s.data.path()), before);
  EXPECT_FALSE(termsAccepted(loadSettings(s.data.path())));
}

TEST(AppShell, TheRunKeysStartARunWhileIdleAndNothingDuringIt) {
  struct Case {
    const char* name;
    Qt::Key key;
    Qt::KeyboardModifiers modifiers;
  };
  const Case cases[] = {
      {"Enter", Qt::Key_Return, {}},
      {"numpad Enter", Qt::Key_Enter, Qt::KeypadModifier},
      {"Space", Qt::Key_Space, {}},
      {"Ctrl+R", Qt::Key_R, Qt::ControlModifier},
  };
  // Each key gets a shell of its own, because the run it starts is still going when the case ends.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Shell s;
    s.start();
    s.key(c.key, c.modifiers);
    // The phase changes within the key press itself, while the host receives the configuration
    // later, hence the wait that follows.
    EXPECT_EQ(s.phase(), RunPhase::running);
    ASSERT_TRUE(testing::pumpUntil([&] { return s.host->runConfigs.size() == 1; }));
    EXPECT_FALSE(s.host->runConfigs[0].diagnostics());
    // During the run every run key is taken and does nothing, also when held.
    s.clock += 1;
    // The clock has moved one second on, past the 0.6 s in which presses are ignored. Without that
    // step the keys would seem harmless merely because they came too early. Each of the four keys
    // is sent twice, once as a press and once as a repeat.
    for (const Case& again : cases) {
      s.key(again.key, again.modifiers);
      s.key(again.key, again.modifiers, true);
    }
    testing::pumpFor(50ms);
    EXPECT_EQ(s.phase(), RunPhase::running);
    EXPECT_EQ(s.container().runController().state().armUntil, 0) << "nothing armed";
    EXPECT_EQ(s.host->runConfigs.size(), 1u);
  }
}

TEST(AppShell, EscapeArmsThenStopsAndDoesNothingWhileIdle) {
  Shell s;
  s.start();
  s.key(Qt::Key_Escape);
  EXPECT_EQ(s.phase(), RunPhase::idle);
  // Ctrl+Shift+R is no run key.
  s.key(Qt::Key_R, Qt::ControlModifier | Qt::ShiftModifier);
  EXPECT_EQ(s.phase(), RunPhase::idle);
  // Ctrl+R held from idle: the first press starts, the repeats do nothing.
  s.key(Qt::Key_R, Qt::ControlModifier);
  // The last argument marks a press as the auto-repeat of a held key.
  for (int i = 0; i < 3; ++i) s.key(Qt::Key_R, Qt::ControlModifier, true);
  ASSERT_EQ(s.phase(), RunPhase::running);
  ASSERT_TRUE(testing::pumpUntil([&] { return s.host->runConfigs.size() == 1; }));
  s.clock += 1;  // past the first 0.6 s, when a press is ignored
  s.key(Qt::Key_Escape);
  EXPECT_EQ(s.phase(), RunPhase::running);
  // armUntil is a point on the test's clock, not a duration: it has to lie ahead of the present
  // reading, and 0 means nothing is armed.
  EXPECT_GT(s.container().runController().state().armUntil, s.clock);
  EXPECT_TRUE(s.container().runController().state().armedByKey);
  s.clock += 1;
  // The second press comes one second after the first and must still count, so the test also pins
  // that arming lasts at least that long.
  s.key(Qt::Key_Escape);
  EXPECT_EQ(s.phase(), RunPhase::stopping);
  // The stop is a request the session reports; the phase stays `stopping` until the run has ended.
  EXPECT_TRUE(s.app->session().shouldStop());
  EXPECT_EQ(s.host->runConfigs.size(), 1u);
}

TEST(AppShell, TheKeysOfThePanelsAndOfQuitting) {
  struct Case {
    const char* name;
    Qt::Key key;
    std::function<bool(Shell&)> opened;
  };
  const Case panels[] = {
      {"Ctrl+L", Qt::Key_L, [](Shell& s) { return s.topPanel<ReportsPanel>() != nullptr; }},
      {"Ctrl+comma", Qt::Key_Comma,
       [](Shell& s) { return s.topPanel<SettingsPanel>() != nullptr; }},
  };
  for (const Case& c : panels) {
    SCOPED_TRACE(c.name);
    Shell s;
    s.start();
    s.key(c.key, Qt::ControlModifier);
    ASSERT_TRUE(c.opened(s));
    EXPECT_TRUE(s.layer().top()->dismissible());
    // The panel holds the keys: Enter closes it instead of running, Ctrl+Q does not quit.
    s.key(Qt::Key_Q, Qt::ControlModifier);
    // Time for a fade to begin, had Ctrl+Q reached the shell behind the panel.
    testing::pumpFor(100ms);
    EXPECT_TRUE(s.recorder.callsOf("opacity").empty());
    // In the shell the same key would start a run, so the idle phase checked below shows that the
    // panel alone used it.
    s.key(Qt::Key_Return);
    EXPECT_EQ(s.layer().top(), nullptr);
    EXPECT_EQ(s.phase(), RunPhase::idle);
    // The keys are the shell's again once it is closed.
    s.key(Qt::Key_Space);
    EXPECT_EQ(s.phase(), RunPhase::running);
  }
  // Ctrl+W quits just as Ctrl+Q does. Each needs a fresh shell, as the window is destroyed at the
  // end.
  for (Qt::Key quit : {Qt::Key_Q, Qt::Key_W}) {
    SCOPED_TRACE(quit);
    Shell s;
    s.start();
    s.key(quit, Qt::ControlModifier);
    ASSERT_TRUE(s.destroyed());
    EXPECT_EQ(s.recorder.callsOf("opacity").size(), 8u);
  }
}

TEST(AppShell, TheOverflowMenuOfSixThenSevenItems) {
  Shell s;
  s.start();
  QToolButton* overflow = s.shell->overflow();
  ASSERT_NE(overflow, nullptr);
  EXPECT_EQ(overflow->objectName(), "overflow");
  EXPECT_EQ(overflow->toolTip(), "Menu");
  EXPECT_EQ(overflow->iconSize(), QSize(20, 20));
  EXPECT_EQ(overflow->geometry().top(), AppShell::kOverflowInset);
  // QRect::right() is the last column inside the button, hence the extra 1. In a shell 368 wide, a
  // button 30 wide starting at 330 has right() 359, and 368 - 359 - 1 leaves an inset of 8.
  EXPECT_EQ(s.shell->width() - overflow->geometry().right() - 1, AppShell::kOverflowInset);
  EXPECT_FALSE(s.shell->hasReports());
  // Neither a history run nor a latest report exists yet, so "report" is absent. The values stand
  // in the same order as the labels checked below.
  EXPECT_EQ(s.shell->menuValues(),
            (QStringList{"about", "settings", "share", "id", "diagnose", "quit"}));
  QMenu* menu = s.shell->menu();
  const QStringList labels = [&] {
    QStringList all;
    for (QAction* action : menu->actions()) all << action->text();
    return all;
  }();
  EXPECT_EQ(labels, (QStringList{"About Zentrik", "Settings", "Share Results Online",
                                 "Copy Machine ID", "Run Diagnostics", "Quit Zentrik"}));
  EXPECT_EQ(menu->palette().color(QPalette::Window), zk().surface);
  EXPECT_EQ(menu->palette().color(QPalette::Text), zk().text);
  // Opened, its items are 48 high, and the share item is checked while sharing is on.
  menu->popup(overflow->mapToGlobal(QPoint(0, overflow->height())));
  // The item heights are measured on the visible menu, once it has been laid out for the screen.
  ASSERT_TRUE(testing::pumpUntil([&] { return menu->isVisible(); }));
  for (QAction* action : menu->actions())
    EXPECT_EQ(menu->actionGeometry(action).height(), AppShell::kMenuItemHeight)
        << action->text().toStdString();
  // Sharing keeps index 2 with six items and with seven, since "report" joins behind it; the
  // sharing test relies on the same index.
  QAction* share = menu->actions()[2];
  EXPECT_TRUE(share->isCheckable());
  EXPECT_TRUE(share->isChecked());
  menu->close();

  // After the first saved run the history has a run: "View Reports" joins, before diagnostics,
  // and the home screen shows its link.
  appendHistory(Json{{"id", "aaaaaaaa-1"},
                     {"created", "2026-03-01T10:00:00+0000"},
                     {"score", 1.5},
                     {"score_version", "3.3"}},
                s.data.path());
  // Appending writes only the file. The store has to read it again before the shell can know of
  // the run.
  s.container().history().reload();
  EXPECT_TRUE(s.shell->hasReports());
  EXPECT_EQ(s.shell->menuValues(),
            (QStringList{"about", "settings", "share", "id", "report", "diagnose", "quit"}));
  EXPECT_NE(s.shell->home()->findChild<QWidget*>("view-report"), nullptr);
  s.shell->select("report");
  EXPECT_NE(s.topPanel<ReportsPanel>(), nullptr);
}

TEST(AppShell, MenuChoices) {
  Shell s;
  s.start();
  struct Case {
    const char* value;
    std::function<bool(Shell&)> happened;
  };
  const Case cases[] = {
      {"about", [](Shell& s) { return s.topPanel<AboutPanel>() != nullptr; }},
      {"settings", [](Shell& s) { return s.topPanel<SettingsPanel>() != nullptr; }},
      {"id",
       [](Shell& s) {
         // Compared with the identity of the application's own environment, so the test needs no
         // fixed machine id.
         return QGuiApplication::clipboard()->text().toStdString() ==
                s.container().appEnv().identity().at("machine_id").get<std::string>();
       }},
      {"something else", [](Shell& s) { return s.layer().top() == nullptr; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    // Cleared for each case, so a machine ID left by an earlier copy cannot make the "id" case
    // pass.
    QGuiApplication::clipboard()->clear();
    s.shell->select(c.value);
    EXPECT_TRUE(c.happened(s));
    // Runs after every case, also after "id" and the unknown value, which open no panel; closing
    // with none open must therefore stay harmless.
    closePanel(s.shell);
  }
  // A choice from the open menu goes the same way.
  QMenu* menu = s.shell->menu();
  menu->popup(QPoint(0, 0));
  ASSERT_TRUE(testing::pumpUntil([&] { return menu->isVisible(); }));
  menu->actions()[0]->trigger();
  ASSERT_TRUE(testing::pumpUntil([&] { return s.topPanel<AboutPanel>() != nullptr; }));
  menu->close();
  closePanel(s.shell);
  // Quitting comes last because it destroys the window the other choices need.
  s.shell->select("quit");
  EXPECT_TRUE(s.destroyed());
}

TEST(AppShell, SharingToggledTwiceWritesTwiceAndUploadsOnce) {
  testing::ResultsService service;
  Shell s({.service = &service});
  queueOne(s.data.path(), std::string(kCurrentTermsVersion));
  s.start();
  // The start-up upload has to be over before the next submission is queued. Otherwise one pass
  // could take both, and the counts of 1 and 2 would no longer tell the passes apart.
  ASSERT_TRUE(testing::pumpUntil(
      [&] { return service.received(testing::kSubmissionsPath).size() == 1; }, 60s));
  // Queued again, with sharing about to go off and on.
  queueOne(s.data.path(), std::string(kCurrentTermsVersion));
  std::vector<Json> written;
  // The store tells its watchers of every write, also one that changes nothing, so the list shows
  // each toggle once and in order. The subscription is kept in a variable so that it lasts to the
  // end of the test. The helper's own writes go straight to the file and are not heard here.
  auto watch = s.container().settings().state().watch(
      [&](const Json& map) { written.push_back(map.at("share_results")); });
  // The first from the menu's own item, the second as a selection.
  s.shell->menu()->actions()[2]->trigger();
  ASSERT_TRUE(testing::pumpUntil([&] { return !s.container().share().get().shareResults; }));
  EXPECT_FALSE(s.shell->menu()->actions()[2]->isChecked());
  // A pass started by switching off would have time to reach the service here; the submission must
  // stay queued instead.
  testing::pumpFor(100ms);
  EXPECT_EQ(service.received(testing::kSubmissionsPath).size(), 1u) << "nothing goes while off";
  s.shell->select("share");
  EXPECT_TRUE(s.shell->menu()->actions()[2]->isChecked());
  // One submission from the start-up work plus one from switching sharing on makes 2.
  ASSERT_TRUE(testing::pumpUntil(
      [&] { return service.received(testing::kSubmissionsPath).size() == 2; }, 60s));
  testing::pumpFor(200ms);
  // Exactly two writes: a third entry would mean that one toggle wrote the setting twice.
  EXPECT_EQ(written, (std::vector<Json>{false, true}));
  EXPECT_EQ(service.received(testing::kSubmissionsPath).size(), 2u);
}

TEST(AppShell, DiagnosticsDuringARunOrWhenBlockedLeaveNoConfiguration) {
  Shell s;
  s.start();
  // Blocked by missing files: the press is refused, which re-opens the download panel.
  MissingSet missing;
  // A name in `unlisted` is enough to block a run; no real file is needed.
  missing.unlisted = {"models/mobilenet_v3.onnx"};
  s.container().downloads().planned(missing, false);
  ASSERT_NE(s.topPanel<DownloadPanel>(), nullptr);
  EXPECT_FALSE(s.layer().top()->dismissible());
  // The refused request must not be remembered: the next plain run is checked to be without
  // diagnostics. The refusal raises the prompt, so a second panel joins the one planned() opened.
  s.shell->diagnose();
  EXPECT_EQ(s.phase(), RunPhase::idle);
  EXPECT_EQ(s.layer().routes().size(), 2u) << "the refusal raised the prompt again";
  // This lifts the block but closes no panel, so the two open ones are closed one by one.
  s.container().downloads().planned(std::nullopt, false);  // nothing missing any more
  closePanel(s.shell);
  closePanel(s.shell);
  // The next press runs a benchmark, not diagnostics.
  s.shell->run();
  ASSERT_TRUE(testing::pumpUntil([&] { return s.host->runConfigs.size() == 1; }));
  EXPECT_FALSE(s.host->runConfigs[0].diagnostics());
  // During a run, diagnostics do nothing.
  s.clock += 1;
  // The clock was moved on first, so the press is not ignored just for coming within the first 0.6
  // s of the run.
  s.shell->diagnose();
  testing::pumpFor(50ms);
  EXPECT_EQ(s.phase(), RunPhase::running);
  EXPECT_EQ(s.container().runController().state().armUntil, 0);
  EXPECT_EQ(s.host->runConfigs.size(), 1u);
}

TEST(AppShell, EachPromptOpensItsPanel) {
  Shell s;
  s.start();
  MissingSet missing;
  missing.unlisted = {"models/mobilenet_v3.onnx"};
  DownloadController& downloads = s.container().downloads();
  downloads.planned(missing, false);
  // More than a query: when it answers true it also raises the prompt, which is why two panels are
  // open afterwards. Calling it once more in this test would change the count.
  EXPECT_TRUE(downloads.blocksRun());  // the prompt rises a second time
  ASSERT_EQ(s.layer().routes().size(), 2u);
  for (PanelRoute* route : s.layer().routes()) {
    EXPECT_NE(qobject_cast<DownloadPanel*>(route->page()), nullptr);
    EXPECT_FALSE(route->dismissible());
  }
  closePanel(s.shell);
  closePanel(s.shell);
  // A reset opens nothing.
  downloads.planned(std::nullopt, false);
  EXPECT_EQ(s.layer().top(), nullptr);
  // The phase stays idle and no feed is read; raising the prompt from 0 to 1 is enough to open the
  // panel.
  s.container().updates().explainBlock();
  ASSERT_NE(s.topPanel<UpdatePanel>(), nullptr);
  // Prompted panels are not dismissible, unlike the reports and settings panels the user opens by
  // key.
  EXPECT_FALSE(s.layer().top()->dismissible());
}

TEST(AppShell, AReportOpensThroughTheOpenerAndARunWithoutOneOpensNothing) {
  Shell s;
  fs::create_directories(s.data.file("reports"));
  // The file name carries the run's creation time and the part of its id before the dash:
  // "bbbbbbbb-1", created 2026-01-01T00:00:00, goes with 20260101-000000_bbbbbbbb.html.
  testing::writeBytes(s.data.file("reports/20260101-000000_bbbbbbbb.html"), "<html></html>");
  appendHistory(Json{{"id", "bbbbbbbb-1"},
                     {"created", "2026-01-01T00:00:00+0000"},
                     {"score", 2.5},
                     {"score_version", "3.3"}},
                s.data.path());
  // The history is on disk before the start, so no reload is needed here, unlike in the overflow
  // menu test.
  s.start();
  s.key(Qt::Key_L, Qt::ControlModifier);
  ReportsPanel* panel = s.topPanel<ReportsPanel>();
  ASSERT_NE(panel, nullptr);
  s.click(panel->findChild<QWidget*>("report-bbbbbbbb-1"));
  EXPECT_EQ(s.app->opened(),
            std::vector<std::string>{s.data.file("reports/20260101-000000_bbbbbbbb.html")});
  // This id has neither a history entry nor a report file, so the number of opened files stays at
  // the 1 from the click above.
  s.shell->openRun(Json{{"id", "cccccccc-2"}});
  EXPECT_EQ(s.app->opened().size(), 1u);
}

TEST(AppShell, TheHomeScreensContentSizeGoesToTheWindowChannel) {
  Shell s;
  MethodChannel windowChannel(s.hub, "zentrik/window");
  std::vector<std::pair<double, double>> sizes;
  // Registered before the shell starts, so the first size it sends is not missed.
  windowChannel.setMethodCallHandler([&](const MethodCall& call) {
    if (call.method == "setContentSize") {
      const double* w = call.arguments.find("width")->getIf<double>();
      const double* h = call.arguments.find("height")->getIf<double>();
      // Only values sent as doubles are recorded; a width sent as an integer would leave the list
      // empty and the wait below would fail.
      if (w && h) sizes.emplace_back(*w, *h);
    }
    return MethodResult::success();
  });
  s.start();
  ASSERT_TRUE(testing::pumpUntil([&] { return !sizes.empty(); }));
  EXPECT_EQ(sizes.front().first, 368.0);
  // The width is pinned exactly, the height only by a lower bound, so the layout may grow or
  // shrink above 300 without breaking the test.
  EXPECT_GT(sizes.front().second, 300.0);
}

}  // namespace
}  // namespace zentrik
