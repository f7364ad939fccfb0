// The download panel offscreen: its view of each download state, its keys, and one open panel
// following real downloads from the components tests' download server.
#include "screens/panels/download_panel.h"

#include <QLabel>
#include <QTest>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "download_fixture.h"
#include "missing_sets.h"
#include "panel_host.h"
#include "screens/panels/download_bar.h"
#include "screens/widgets/panel_button.h"
#include "screens/widgets/text_control.h"
#include "screens/widgets/zk_text.h"
#include "state/base/subscription.h"
#include "state/run/run_controller.h"

namespace zentrik {
namespace {

using testing::Answer;
using testing::DownloadFixture;
using testing::fileObject;
using testing::noise;
using testing::pumpFor;
using testing::pumpUntil;

// The controls the panel shows, by key, in order.
std::vector<std::string> controls(QWidget* page) {
  // Lists the named focusable controls in the order findChildren gives them. Controls without an
  // object name are left out, so a new control appears in the expected lists only once it has a
  // key.
  std::vector<std::string> keys;
  for (auto* control : page->findChildren<ZkFocusable*>())
    if (!control->objectName().isEmpty()) keys.push_back(control->objectName().toStdString());
  return keys;
}

// Fixture that joins a download controller, from DownloadFixture, to a window for its panels.
// Tests drive it either by setting the state directly or by planning files that the fixture's
// server holds. prompts is declared last and so is destroyed first: its callback uses both the
// host and the fixture.
class DownloadPanelTest : public ::testing::Test {
 protected:
  // EXPECT rather than ASSERT, because a constructor cannot use the fatal form, which returns a
  // value-less statement.
  DownloadPanelTest() { EXPECT_TRUE(host.show()); }

  // Gives null when the topmost page is not a download panel.
  DownloadPanel* open() {
    host.open([this] { return new DownloadPanel(fixture.downloads()); });
    return qobject_cast<DownloadPanel*>(host.top());
  }

  // Opens a download panel whenever the prompt rises, as the shell does.
  void listenLikeTheShell() {
    // Watches the prompt number alone, not the whole state, so progress during a download does not
    // open further panels. Zero stands for no prompt and opens nothing.
    prompts = fixture.downloads().state().select([](const DownloadState& s) { return s.prompt; },
                                                 [this](int prompt) {
                                                   if (prompt != 0) open();
                                                 });
  }

  DownloadFixture fixture;
  testing::PanelHost host;
  Subscription prompts;
};

TEST_F(DownloadPanelTest, EachStateHasItsTextAndControls) {
  const std::string offer =
      "Zentrik needs to download its test files: 12 MB (30 MB on disk). "
      "Benchmarks can't run until they are here.";
  struct Case {
    const char* name;
    DownloadState state;
    std::string message;
    std::string text;
    std::vector<std::string> keys;
    double bar;  // -1: no bar; -2: a bar without a value; else the fraction it shows
  };
  // The bar of the downloading case is 2500000 of 12000000 bytes, the same fraction as 2.5 / 12.
  // With a total of 0 there is no fraction to show, so the bar is there without a value, written
  // as -2.
  const Case cases[] = {
      {"nothing missing", {}, "", "Everything is here.", {"download-close"}, -1},
      {"needed",
       {.phase = DownloadPhase::needed, .missing = testing::sizedMissingSet(12000000, 30000000)},
       "",
       offer,
       {"download-start", "download-later"},
       -1},
      {"needed with the NVIDIA libraries",
       {.phase = DownloadPhase::needed,
        .missing = testing::sizedMissingSet(999999999, 1000000000, true)},
       "",
       "Zentrik needs to download its test files and the CUDA libraries for your NVIDIA GPU: "
       "1000 MB (1.0 GB on disk). Benchmarks can't run until they are here.",
       {"download-start", "download-later"},
       -1},
      {"needed without a set",
       {.phase = DownloadPhase::needed},
       "",
       "Zentrik needs to download its test files: 0 MB (0 MB on disk). Benchmarks can't run "
       "until they are here.",
       {"download-start", "download-later"},
       -1},
      {"failed",
       {.phase = DownloadPhase::failed,
        .missing = testing::sizedMissingSet(12000000, 30000000),
        .message = "Download stopped."},
       "Download stopped.",
       offer,
       {"download-start", "download-later"},
       -1},
      {"downloading",
       {.phase = DownloadPhase::downloading, .done = 2500000, .total = 12000000},
       "",
       "3 MB of 12 MB",
       {"download-stop"},
       2.5 / 12},
      {"downloading, the total not known yet",
       {.phase = DownloadPhase::downloading},
       "",
       "0 MB of 0 MB",
       {"download-stop"},
       -2},
      {"restart",
       {.phase = DownloadPhase::restart},
       "",
       "The CUDA libraries are ready. Close Zentrik and open it again to use them.",
       {"download-close"},
       -1},
  };
  // Opened once, before the loop: each case changes the state under the same panel, so the test
  // also covers the change from one view to the next, with no control left over from the last.
  DownloadPanel* panel = open();
  ASSERT_NE(panel, nullptr);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Writes the state straight into the store, so no plan, server or transfer takes part.
    fixture.downloads().state().set(c.state);
    EXPECT_EQ(host.text("download-message"), c.message);
    EXPECT_EQ(host.text("download-text"), c.text);
    EXPECT_EQ(controls(panel), c.keys);
    auto* bar = host.find<DownloadBar>("download-progress");
    // Folds three outcomes into one number: no bar gives -1, a bar without a fraction gives -2,
    // and otherwise the fraction itself is compared.
    EXPECT_DOUBLE_EQ(!bar ? -1 : bar->fraction().value_or(-2), c.bar);
    auto* title = host.find<ZkText>("download-title");
    ASSERT_NE(title, nullptr);
    EXPECT_EQ(title->text(), "D O W N L O A D");
  }
}

TEST_F(DownloadPanelTest, SizesFromOneGigabyteOnAreGigabytes) {
  const struct {
    int64_t bytes;
    const char* shown;
  } cases[] = {{1000000000, "1.0 GB"}, {999999999, "1000 MB"}, {1, "1 MB"}, {0, "0 MB"}};
  // A part of a megabyte counts as a whole one: 1 byte shows as 1 MB, and 999999999 bytes as 1000
  // MB. The unit is chosen from the bytes and not from the rounded figure, so gigabytes begin at
  // exactly 1000000000. The 5 bytes on disk show as 1 MB for the same reason.
  for (const auto& c : cases) {
    const DownloadState state{.phase = DownloadPhase::needed,
                              .missing = testing::sizedMissingSet(c.bytes, 5)};
    EXPECT_EQ(downloadOfferText(state).toStdString(),
              std::string("Zentrik needs to download its test files: ") + c.shown +
                  " (1 MB on disk). Benchmarks can't run until they are here.")
        << c.bytes;
    EXPECT_EQ(downloadProgressText({.done = c.bytes, .total = c.bytes}).toStdString(),
              std::string(c.shown) + " of " + c.shown);
  }
}

TEST_F(DownloadPanelTest, EnterDoesNothingEscapeClosesAndClosingKeepsTheState) {
  // Planning a file that is not here puts the controller into the needed phase, which the checks
  // below expect to stay as it is.
  fixture.downloads().planned(fixture.serve({fileObject("x")}), false);
  const DownloadState before = fixture.downloads().get();
  // The main Enter key and the one on the keypad are different keys in Qt, so both are tried, each
  // on a newly opened panel because Escape closes the last one.
  for (const Qt::Key key : {Qt::Key_Return, Qt::Key_Enter}) {
    open();
    ASSERT_EQ(host.layer().routes().size(), 1u);
    testing::typeKey(host.window, key);
    EXPECT_EQ(host.layer().routes().size(), 1u) << key;
    EXPECT_EQ(fixture.downloads().get().phase, DownloadPhase::needed);
    testing::typeKey(host.window, Qt::Key_Escape);
    EXPECT_TRUE(host.layer().routes().empty());
  }
  // "Not now" closes too; neither way changes the download.
  open();
  QTest::mouseClick(host.find<QuietLink>("download-later"), Qt::LeftButton);
  EXPECT_TRUE(host.layer().routes().empty());
  EXPECT_EQ(fixture.downloads().get().phase, before.phase);
  EXPECT_EQ(fixture.downloads().get().prompt, before.prompt);
  // Gives a request started by mistake the time to reach the server; without this wait the empty
  // list would prove little.
  pumpFor(std::chrono::milliseconds(50));
  EXPECT_TRUE(fixture.server().seen().empty());
}

TEST_F(DownloadPanelTest, DownloadDuringARunIsThereAndDoesNothing) {
  fixture.downloads().planned(fixture.serve({fileObject("x")}), false);
  // The run has to be under way before the click, since it is what keeps the download from
  // starting.
  ASSERT_EQ(fixture.app().runController().press(), PressOutcome::started);
  open();
  auto* start = host.find<PanelButton>("download-start");
  ASSERT_NE(start, nullptr);
  QTest::mouseClick(start, Qt::LeftButton);
  pumpFor(std::chrono::milliseconds(50));
  // The button is present and takes the click, yet the phase stays needed and the server sees no
  // request.
  EXPECT_EQ(fixture.downloads().get().phase, DownloadPhase::needed);
  EXPECT_TRUE(fixture.server().seen().empty());
}

TEST_F(DownloadPanelTest, AStopTurnsTheOpenPanelIntoTheFailedView) {
  const MissingSet missing = fixture.serve({fileObject(noise(300000, 7))}, {Answer::hold});
  // Must come before planned(), whose prompt opens the one panel this test works with.
  listenLikeTheShell();
  fixture.downloads().planned(missing, false);
  ASSERT_EQ(host.layer().routes().size(), 1u);
  QTest::mouseClick(host.find<PanelButton>("download-start"), Qt::LeftButton);
  // Waits for the first bytes, so that the stop falls in the middle of a transfer and not before
  // it.
  ASSERT_TRUE(
      pumpUntil([&] { return fixture.downloads().get().done > 0; }, std::chrono::minutes(1)));
  // The expected text is made from the current state, because how many bytes have come by now
  // differs from run to run.
  EXPECT_EQ(host.text("download-text"),
            downloadProgressText(fixture.downloads().get()).toStdString());
  EXPECT_NE(host.find<DownloadBar>("download-progress"), nullptr);
  auto* stop = host.find<QuietLink>("download-stop");
  ASSERT_NE(stop, nullptr);
  QTest::mouseClick(stop, Qt::LeftButton);
  ASSERT_TRUE(fixture.awaitEnd());
  // Lets the event loop turn a little after the end, so that the panel has its last view before it
  // is read.
  pumpFor(std::chrono::milliseconds(20));
  // Still one route: the stop changed the open panel and did not raise a prompt for another.
  EXPECT_EQ(host.layer().routes().size(), 1u);
  EXPECT_EQ(host.text("download-message"), "Download stopped.");
  // rfind with position 0 tests the beginning only, which leaves the sizes out of the comparison.
  EXPECT_EQ(host.text("download-text").rfind("Zentrik needs to download its test files: ", 0), 0u);
  EXPECT_NE(host.find<PanelButton>("download-start"), nullptr);
  // The focus stayed in the panel: its keys still work.
  testing::typeKey(host.window, Qt::Key_Escape);
  EXPECT_TRUE(host.layer().routes().empty());
}

TEST_F(DownloadPanelTest, AFinishedDownloadThatStillMissesFilesOpensASecondPanel) {
  listenLikeTheShell();
  fixture.downloads().planned(fixture.serve({fileObject(noise(100000, 8))}), false);
  ASSERT_EQ(host.layer().routes().size(), 1u);
  // Kept because the second panel will cover it, and host.top() then no longer leads to it.
  DownloadPanel* first = qobject_cast<DownloadPanel*>(host.top());
  std::vector<std::string> shown;
  // Records the first panel's text at each state change. One look at the end would miss
  // "Everything is here.", which is replaced by the offer of the new plan. The subscription is
  // declared after the list it fills, so it ends first.
  Subscription texts = fixture.downloads().state().watch([&](const DownloadState&) {
    auto* label = first->findChild<QLabel*>("download-text");
    shown.push_back(label ? label->text().toStdString() : "");
  });
  QTest::mouseClick(host.find<PanelButton>("download-start"), Qt::LeftButton);
  // The second route appears when the files are still missing after the download and the new plan
  // raises the prompt again.
  ASSERT_TRUE(
      pumpUntil([&] { return host.layer().routes().size() == 2; }, std::chrono::minutes(1)));
  EXPECT_NE(std::find(shown.begin(), shown.end(), "Everything is here."), shown.end());
  // Both panels show the new plan's offer; the second one is on top and has the focus.
  ASSERT_NE(host.top(), first);
  for (QWidget* page : {static_cast<QWidget*>(first), host.top()}) {
    auto* text = page->findChild<QLabel*>("download-text");
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(text->text().toStdString().rfind("Zentrik needs to download its test files: ", 0),
              0u);
  }
  // isAncestorOf is false for a widget and itself, so the page holding the focus directly needs
  // the second check.
  EXPECT_TRUE(host.top()->isAncestorOf(QApplication::focusWidget()) ||
              host.top() == QApplication::focusWidget());
  // Escape goes to the panel with the focus and closes that one alone, leaving the first panel on
  // top.
  testing::typeKey(host.window, Qt::Key_Escape);
  EXPECT_EQ(host.layer().routes().size(), 1u);
  EXPECT_EQ(host.top(), first);
}

}  // namespace
}  // namespace zentrik
