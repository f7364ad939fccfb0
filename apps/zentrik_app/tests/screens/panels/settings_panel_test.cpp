// The settings panel offscreen over a real data folder: the switches of a development build,
// each showing the stored value and writing the other one when turned (by the pointer or the
// keyboard), a change made elsewhere showing at once, sharing turned off and on uploading once
// to the results service stand-in, and a write that fails leaving the switch as it was.
#include <QTest>

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/atomic_write.h"
#include "engine_host_support.h"
#include "event_pump.h"
#include "install_consent.h"
#include "json/json_parse.h"
#include "json/settings.h"
#include "keep_step.h"
#include "panel_host.h"
#include "results_service.h"
#include "screens/panels/settings_panel.h"
#include "screens/theme/tokens.h"
#include "screens/widgets/message_bar.h"
#include "screens/widgets/text_control.h"
#include "screens/widgets/zk_switch.h"
#include "screens/widgets/zk_text.h"
#include "state/host/app_container.h"
#include "state/run/run_controller.h"
#include "state/settings/settings_store.h"
#include "state/settings/share_controller.h"
#include "state/updates/update_controller.h"
#include "submit.h"
#include "test_support.h"

namespace zentrik {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::TempDir;

// Each test gets its own temporary data folder. What a test puts there before start() is what the
// container is built over, so files, accepted terms and kept records have to be laid down first.
// openSettings() then pushes the real panel onto the window. Members are destroyed in reverse
// order: the host goes first, then the container its panel refers to, then the folder.
class SettingsTest : public ::testing::Test {
 protected:
  // The knobs go into the development environment as extra settings. The function returns void
  // because ASSERT_TRUE leaves it with a plain return.
  void start(const std::map<std::string, std::string>& knobs = {}) {
    app = std::make_unique<AppContainer>(testing::devEnv(data.path(), std::nullopt, knobs), nullptr,
                                         nullptr);
    ASSERT_TRUE(host.show());
  }
  SettingsPanel* openSettings() {
    host.open([this] { return new SettingsPanel(*app); }, true);
    return host.topPage<SettingsPanel>();
  }
  // Looks the switch up again on each call by its object name, so "quick" finds "setting-quick".
  // The temporary string lives until the end of the full expression, which keeps c_str() valid
  // during the search.
  ZkSwitch* toggle(const char* name) {
    return host.find<ZkSwitch>((std::string("setting-") + name).c_str());
  }
  void click(QWidget* w) { QTest::mouseClick(w, Qt::LeftButton, {}, w->rect().center()); }
  // Reads the file from disk on each call, so a check sees what was really written and not the
  // store's copy in memory.
  Json stored() const { return decodeJson(readFile(data.file("settings.json"))); }

  TempDir data;
  std::unique_ptr<AppContainer> app;
  testing::PanelHost host;
};

TEST_F(SettingsTest, FourSwitchesAndCloseInADevelopmentBuild) {
  start();
  SettingsPanel* panel = openSettings();
  ASSERT_NE(panel, nullptr);
  EXPECT_EQ(panel->findChild<ZkText*>("settings-title")->text(), "S E T T I N G S");
  struct Row {
    const char* name;
    const char* label;
    const char* caption;
  };
  const Row rows[] = {
      {"share", "Share results online", "See the Privacy Policy"},
      {"quick", "Quick runs", "~1 s per measurement, no probes; never comparable"},
      {"extras", "Extras", "Also run BERT-base and the LLMs (unscored)"},
      {"open_report", "Open the report", "After every completed run"},
  };
  ASSERT_EQ(panel->switches().size(), std::size(rows));
  // Starting at -1 lets a first switch at height 0 pass. Each later one must lie strictly lower,
  // so the order of switches() is also the order on the screen.
  int lastTop = -1;
  for (std::size_t i = 0; i < std::size(rows); ++i) {
    const Row& row = rows[i];
    ZkSwitch* s = panel->switches()[i];
    EXPECT_EQ(s->objectName(), QString("setting-") + row.name);
    const QString prefix = QString("setting-") + row.name;
    EXPECT_EQ(panel->findChild<ZkText*>(prefix + "-label")->text(), row.label);
    EXPECT_EQ(panel->findChild<ZkText*>(prefix + "-label")->color(), zk().text);
    EXPECT_EQ(panel->findChild<ZkText*>(prefix + "-caption")->text(), row.caption);
    EXPECT_EQ(panel->findChild<ZkText*>(prefix + "-caption")->color(), zk().dim);
    const int top = s->mapTo(panel, QPoint(0, 0)).y();
    EXPECT_GT(top, lastTop);
    lastTop = top;
    EXPECT_GT(s->mapTo(panel, QPoint(0, 0)).x(), 200) << "on the right";
  }
  // These three exist only in the build of the next test. Searching for a plain QWidget finds them
  // whatever their class, so the check does not depend on which widget would carry the name.
  for (const char* absent :
       {"setting-auto_update", "setting-check-updates", "setting-remove-downloads"})
    EXPECT_EQ(panel->findChild<QWidget*>(absent), nullptr) << absent;
  EXPECT_NE(panel->findChild<QuietLink*>("settings-close"), nullptr);
  EXPECT_EQ(panel->maxWidth(), 340);
  // Enter closes it.
  testing::typeKey(host.window, Qt::Key_Return);
  EXPECT_EQ(host.route(), nullptr);
}

TEST_F(SettingsTest, ADownloadingBuildAddsUpdatesAndTheRemovalOfDownloads) {
  // This knob alone makes the difference to the test above: a fifth switch after the usual four,
  // and the two links for checking and removing.
  start({{"ZENTRIK_SLIM", "1"}});
  SettingsPanel* panel = openSettings();
  ASSERT_EQ(panel->switches().size(), 5u);
  EXPECT_EQ(panel->switches()[4]->objectName(), "setting-auto_update");
  EXPECT_TRUE(panel->switches()[4]->isOn());
  EXPECT_EQ(panel->findChild<ZkText*>("setting-auto_update-caption")->text(),
            "Asks before downloading or installing anything");
  click(toggle("auto_update"));
  EXPECT_EQ(stored().at("auto_update"), false);

  // A manual check in a build that does not update itself: the update prompt rises, so the
  // shell opens the update panel with the refusal.
  auto* check = panel->findChild<QuietLink*>("setting-check-updates");
  ASSERT_NE(check, nullptr);
  EXPECT_EQ(check->label(), "Check for Updates…");
  click(check);
  // The answer to the check comes in through the event loop, so events are pumped until the prompt
  // has risen to 1.
  ASSERT_TRUE(testing::pumpUntil([&] { return app->updates().get().prompt == 1; }, 10s));

  // Removing the downloads during a run is refused: the text shows in the message bar at the
  // bottom of the window, over the panel, and nothing is removed.
  const std::string store = data.file("store");
  // A pack folder to lose: if the refused removal went ahead anyway, the check further down would
  // find it gone.
  fs::create_directories(store + "/packs/kept");
  // The start hook only returns true, so press() reports a started run without an engine behind
  // it. That is enough for the controller to count as busy and the removal to be refused.
  app->runController().setOnStart([] { return true; });
  ASSERT_EQ(app->runController().press(), PressOutcome::started);
  auto* remove = panel->findChild<QuietLink*>("setting-remove-downloads");
  ASSERT_NE(remove, nullptr);
  EXPECT_EQ(remove->label(), "Remove downloaded files");
  click(remove);
  MessageBar* bar = MessageBar::of(panel);
  ASSERT_NE(bar, nullptr);
  EXPECT_TRUE(bar->isVisible());
  EXPECT_EQ(bar->text(), "Not while a benchmark or download is running.");
  EXPECT_EQ(bar->parentWidget(), &host.window);
  EXPECT_GT(bar->geometry().top(), 700) << "at the bottom of the window";
  EXPECT_TRUE(fs::is_directory(store + "/packs/kept"));
  EXPECT_NE(host.route(), nullptr) << "the panel stays open";
  // It hides itself after four seconds.
  ASSERT_TRUE(testing::pumpUntil([&] { return !bar->isVisible(); }, 10s));
}

TEST_F(SettingsTest, EachSwitchShowsTheStoredValue) {
  struct Case {
    const char* name;
    Json file;  // settings.json before the start; null: none
    bool share, quick, extras, openReport;
  };
  // A value of the wrong kind does not simply mean the default. Sharing is on by default, yet the
  // string "true" turns it off; only a real boolean true keeps it on. The report switch goes the
  // other way: "no" is not a boolean false, so it stays on.
  const std::vector<Case> cases = {
      {"the defaults", nullptr, true, false, false, true},
      {"values of the wrong kind",
       {{"share_results", "true"}, {"quick", "true"}, {"extras", 1}, {"open_report", "no"}},
       false,
       false,
       false,
       true},
      {"everything turned",
       {{"share_results", false}, {"quick", true}, {"extras", true}, {"open_report", false}},
       false,
       true,
       true,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new folder and container for each case, so no stored value carries over to the next one.
    // The null case leaves the folder without a settings.json.
    TempDir fresh;
    if (!c.file.is_null()) testing::writeBytes(fresh.file("settings.json"), c.file.dump());
    AppContainer here(testing::devEnv(fresh.path(), std::nullopt), nullptr, nullptr);
    SettingsPanel panel(here);
    // In the order of switches(), which the first test pins down: share, quick, extras,
    // open_report.
    const std::vector<bool> want = {c.share, c.quick, c.extras, c.openReport};
    for (std::size_t i = 0; i < want.size(); ++i)
      EXPECT_EQ(panel.switches()[i]->isOn(), want[i])
          << panel.switches()[i]->objectName().toStdString();
  }
}

TEST_F(SettingsTest, TurningASwitchWritesAtOnceAndAChangeElsewhereShows) {
  start();
  openSettings();
  click(toggle("quick"));
  // Read straight after the click, with no events pumped in between, so the write has to be
  // finished before the click returns.
  EXPECT_EQ(stored().at("quick"), true);
  EXPECT_TRUE(toggle("quick")->isOn());
  // From the keyboard: Tab to the switch, Space or numpad Enter turns it.
  toggle("extras")->setFocus(Qt::TabFocusReason);
  // Fatal on failure, since the keys below are typed at the window and reach whatever holds the
  // focus.
  ASSERT_EQ(host.focus(), toggle("extras"));
  EXPECT_TRUE(toggle("extras")->focused());
  testing::typeKey(host.window, Qt::Key_Space);
  EXPECT_EQ(stored().at("extras"), true);
  // The numpad's Enter is a different key from Return, which closed the panel in the first test.
  // Here it turns the focused switch back and the panel stays.
  testing::typeKey(host.window, Qt::Key_Enter, Qt::KeypadModifier);
  EXPECT_EQ(stored().at("extras"), false);
  EXPECT_FALSE(toggle("extras")->isOn());
  EXPECT_NE(host.route(), nullptr) << "the panel stays open";
  click(toggle("open_report"));
  EXPECT_EQ(stored().at("open_report"), false);
  // A change made through the store elsewhere shows at once.
  app->settings().set("open_report", true);
  EXPECT_TRUE(toggle("open_report")->isOn());
  app->share().setEnabled(false);
  EXPECT_FALSE(toggle("share")->isOn());
}

TEST_F(SettingsTest, SharingOffAndOnAgainWritesTwiceAndUploadsOnce) {
  testing::ResultsService service;
  // Terms and record come before the start, so exactly one submission is already waiting when the
  // container is built.
  acceptTerms(data.path());
  ASSERT_TRUE(testing::keepStep(testing::keptRecord(), data.path(), std::nullopt));
  ASSERT_EQ(pendingSubmissions(data.path()).size(), 1u);
  start({{"ZENTRIK_SUBMIT_URL", service.submissionsUrl()}});
  app->make<ShareController>(service.trust());
  std::vector<Json> written;
  // The subscription has to stay in a variable for as long as changes are to be recorded. It
  // reports changes only, not the value at the time of watching, which is why the list below
  // starts with false.
  auto watch = app->settings().state().watch(
      [&](const Json& map) { written.push_back(map.at("share_results")); });
  openSettings();
  ASSERT_TRUE(toggle("share")->isOn());
  click(toggle("share"));
  EXPECT_FALSE(toggle("share")->isOn());
  EXPECT_EQ(stored().at("share_results"), false);
  click(toggle("share"));
  EXPECT_TRUE(toggle("share")->isOn());
  ASSERT_TRUE(testing::pumpUntil(
      [&] { return service.received(testing::kSubmissionsPath).size() >= 1; }, 60s));
  // The wait above ends at the first upload. This extra time gives a second one the chance to
  // arrive before the exact count is checked.
  testing::pumpFor(200ms);
  EXPECT_EQ(written, (std::vector<Json>{false, true}));
  EXPECT_EQ(service.received(testing::kSubmissionsPath).size(), 1u);
  EXPECT_TRUE(pendingSubmissions(data.path()).empty());
  EXPECT_EQ(stored().at("share_results"), true);
}

TEST_F(SettingsTest, AWriteThatFailsLeavesTheSwitchAsItWas) {
  // A folder in the place of the file makes the write fail, because a file cannot replace a
  // directory. Nothing can be read from it either, so the switches start from their defaults.
  fs::create_directory(data.file("settings.json"));
  start();
  openSettings();
  click(toggle("quick"));
  EXPECT_FALSE(toggle("quick")->isOn());
  // The state in memory must not run ahead of the disk: it keeps the old value as well.
  EXPECT_EQ(app->settings().get().at("quick"), false);
  // The opposite direction: sharing is on by default, so a failed write has to leave it on.
  click(toggle("share"));
  EXPECT_TRUE(toggle("share")->isOn());
  EXPECT_TRUE(fs::is_directory(data.file("settings.json")));
}

}  // namespace
}  // namespace zentrik
