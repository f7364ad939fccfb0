// Where the keyboard focus lies around the shell's panels, offscreen over the real state holders
// and a scripted engine host: a prompted panel raised before the window is active (as the
// download panel is at start-up, when the plan finds components missing) gives the keys back to
// the shell when it closes, so Enter, Ctrl+comma, Ctrl+L and Ctrl+Q work without a click.
#include <QApplication>
#include <QTest>
#include <QVBoxLayout>

#include <gtest/gtest.h>

#include <memory>

#include "../window/recording_window.h"
#include "channels/method_channel.h"
#include "engine_host_support.h"
#include "event_pump.h"
#include "install_consent.h"
#include "manual_ticker.h"
#include "screens/app/app_shell.h"
#include "screens/panels/download_panel.h"
#include "screens/panels/reports_panel.h"
#include "screens/panels/settings_panel.h"
#include "screens/panels/show_panel.h"
#include "screens/window/window_behaviour.h"
#include "scripted_host.h"
#include "session_app.h"
#include "state/downloads/download_controller.h"
#include "test_support.h"
#include "window_helpers.h"

namespace zentrik {
namespace {

using namespace std::chrono_literals;

// The shell in a main window that is built, but neither shown nor active yet.
class ShellFocusTest : public ::testing::Test {
 protected:
  ShellFocusTest() {
    acceptTerms(data_.path());
    app_ =
        std::make_unique<testing::SessionApp>(testing::devEnv(data_.path(), std::nullopt), host_);
    app_->app().make<RunController>([] { return 100.0; });
    app_->session();
    behaviour_ = std::make_unique<WindowBehaviour>(recorder_, hub_);
    behaviour_->initWindow();
    window_ = std::make_unique<QWidget>();
    window_->resize(368, 800);
    auto* fill = new QVBoxLayout(window_.get());
    fill->setContentsMargins(0, 0, 0, 0);
    shell_ =
        new AppShell(app_->app(), *behaviour_, window_.get(), tickers_.factory(), seededRandom(4));
    fill->addWidget(shell_);
  }

  PanelLayer& layer() { return PanelLayer::of(window_.get()); }
  template <class T>
  T* topPanel() {
    PanelRoute* route = layer().top();
    return route ? qobject_cast<T*>(route->page()) : nullptr;
  }
  void key(Qt::Key key, Qt::KeyboardModifiers modifiers = {}) {
    testing::typeKey(*window_, key, modifiers);
    testing::pumpFor(10ms);
  }
  bool focusInShell() const {
    QWidget* focus = QApplication::focusWidget();
    return focus && (focus == shell_ || shell_->isAncestorOf(focus));
  }
  void earlyPanelThenTheKeys(bool escape);

  testing::TempDir data_;
  std::shared_ptr<testing::ScriptedHost> host_ = std::make_shared<testing::ScriptedHost>();
  std::unique_ptr<testing::SessionApp> app_;
  ChannelHub hub_;
  testing::RecordingWindow recorder_;
  std::unique_ptr<WindowBehaviour> behaviour_;
  testing::ManualTickers tickers_;
  std::unique_ptr<QWidget> window_;
  AppShell* shell_ = nullptr;
};

// The download panel opens while the window is neither shown nor active; once the window is
// active the panel holds the keys; it is closed (with Escape, or with its own close as "Not now"
// does), and then each key of the shell does its part.
void ShellFocusTest::earlyPanelThenTheKeys(bool escape) {
  // The plan finds a component missing, as it does again when the window shows.
  MissingSet missing;
  missing.unlisted = {"models/mobilenet_v3.onnx"};
  Preview plan;
  plan.missing = missing;
  host_->previewAnswer = plan;
  ASSERT_FALSE(window_->isActiveWindow());
  app_->app().downloads().planned(missing, false);
  ASSERT_NE(topPanel<DownloadPanel>(), nullptr);
  PanelRoute* early = layer().top();
  ASSERT_TRUE(testing::showActive(*window_));
  ASSERT_TRUE(testing::pumpUntil([&] { return app_->state().planned; }));
  // The plan raised the prompt again: those later panels go, the early one stays.
  while (layer().top() != early) closePanel(shell_);
  ASSERT_TRUE(testing::pumpUntil([&] {
    QWidget* focus = QApplication::focusWidget();
    return focus && early->isAncestorOf(focus);
  })) << "the panel holds the keys once the window is active";
  if (escape)
    key(Qt::Key_Escape);
  else
    closePanel(early->page());
  ASSERT_EQ(layer().top(), nullptr);
  EXPECT_TRUE(focusInShell()) << "the shell's focus node has the keys";

  // Ctrl+comma opens the settings, Enter closes them; Ctrl+L the reports, Escape closes them.
  key(Qt::Key_Comma, Qt::ControlModifier);
  EXPECT_NE(topPanel<SettingsPanel>(), nullptr) << "Ctrl+comma";
  key(Qt::Key_Return);
  EXPECT_EQ(layer().top(), nullptr);
  key(Qt::Key_L, Qt::ControlModifier);
  EXPECT_NE(topPanel<ReportsPanel>(), nullptr) << "Ctrl+L";
  key(Qt::Key_Escape);
  EXPECT_EQ(layer().top(), nullptr);
  // Enter presses the run button; the missing component refuses the run, and the refusal
  // raises the download panel again.
  key(Qt::Key_Return);
  EXPECT_NE(topPanel<DownloadPanel>(), nullptr) << "Enter";
  EXPECT_EQ(app_->app().runController().state().phase, RunPhase::idle);
  key(Qt::Key_Escape);
  EXPECT_EQ(layer().top(), nullptr);
  // Ctrl+Q quits.
  key(Qt::Key_Q, Qt::ControlModifier);
  EXPECT_TRUE(testing::pumpUntil([&] { return !recorder_.callsOf("destroy").empty(); }, 2s));
}

TEST_F(ShellFocusTest, AnEarlyPanelClosedWithEscapeGivesTheKeysBack) {
  earlyPanelThenTheKeys(true);
}

TEST_F(ShellFocusTest, AnEarlyPanelClosedByItsOwnControlGivesTheKeysBack) {
  earlyPanelThenTheKeys(false);
}

TEST_F(ShellFocusTest, ClosingAPanelGivesTheFocusBackToWhatHadIt) {
  ASSERT_TRUE(testing::showActive(*window_));
  // Tab to the run button, open the settings over it, close them: the run button has it again.
  key(Qt::Key_Tab);
  QWidget* before = QApplication::focusWidget();
  ASSERT_TRUE(before && shell_->isAncestorOf(before));
  key(Qt::Key_Comma, Qt::ControlModifier);
  ASSERT_NE(topPanel<SettingsPanel>(), nullptr);
  EXPECT_NE(QApplication::focusWidget(), before);
  key(Qt::Key_Escape);
  ASSERT_EQ(layer().top(), nullptr);
  EXPECT_EQ(QApplication::focusWidget(), before);
}

TEST_F(ShellFocusTest, WhatHadTheFocusIsGoneWhenThePanelClosesAndTheShellTakesIt) {
  app_->home().change({.errorLog = std::string(data_.file("last_error.txt"))});
  ASSERT_TRUE(testing::showActive(*window_));
  QWidget* openLog = shell_->findChild<QWidget*>("open-log");
  ASSERT_NE(openLog, nullptr);
  openLog->setFocus(Qt::TabFocusReason);
  ASSERT_EQ(QApplication::focusWidget(), openLog);
  key(Qt::Key_Comma, Qt::ControlModifier);
  ASSERT_NE(topPanel<SettingsPanel>(), nullptr);
  // The failure note goes (a new run starts clean) while the panel is open: "Open log" hides.
  app_->home().change({.errorLog = std::optional<std::string>()});
  ASSERT_FALSE(openLog->isVisibleTo(window_.get()));
  key(Qt::Key_Escape);
  ASSERT_EQ(layer().top(), nullptr);
  EXPECT_TRUE(focusInShell());
  key(Qt::Key_L, Qt::ControlModifier);
  EXPECT_NE(topPanel<ReportsPanel>(), nullptr) << "the shell's keys work";
}

}  // namespace
}  // namespace zentrik
