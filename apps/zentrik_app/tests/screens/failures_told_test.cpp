// Writes of the settings that fail, offscreen over a real data folder, as the user meets them: on
// the consent screen Accept stays on the screen and shows why (a folder at settings.json, a full
// disk), and takes once the cause is gone; a settings switch whose write fails keeps its state and
// says why in the message bar. And what assistive technology hears of a switch.
#include <QAccessible>
#include <QTest>
#include <QVBoxLayout>

#include <gtest/gtest.h>

#include <sys/mount.h>

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "engine_host_support.h"
#include "panel_host.h"
#include "screens/consent/consent_link.h"
#include "screens/consent/consent_screen.h"
#include "screens/panels/settings_panel.h"
#include "screens/widgets/message_bar.h"
#include "screens/widgets/zk_switch.h"
#include "state/host/app_container.h"
#include "state/settings/settings_store.h"
#include "state/settings/share_controller.h"
#include "test_support.h"
#include "window_helpers.h"

namespace zentrik {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// The click lands at the centre of the widget's current rect, so w must not be null and should
// already be laid out.
void click(QWidget* w) {
  QTest::mouseClick(w, Qt::LeftButton, {}, w->rect().center());
}

// A tmpfs at `at` filled to the last byte; unmounted when it goes.
class FullDisk {
 public:
  explicit FullDisk(const std::string& at) : at_(at) {
    // Mounting needs privileges a test run may not have. A refusal only leaves mounted_ false, so
    // callers have to ask mounted() before they count on a full disk.
    mounted_ = ::mount("tmpfs", at.c_str(), "tmpfs", 0, "size=64k") == 0;
    if (!mounted_) return;
    const int fd = ::open((at + "/filler").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    // The write itself is the loop's condition: it goes on until a single byte no longer fits, and
    // a failed open skips it altogether.
    for (char c = 'f'; fd >= 0 && ::write(fd, &c, 1) == 1;) {
    }
    if (fd >= 0) ::close(fd);
  }
  ~FullDisk() {
    // MNT_DETACH takes the mount out of the tree at once even if files on it are still open, which
    // matters because the app is still alive when the test drops the disk.
    if (mounted_) ::umount2(at_.c_str(), MNT_DETACH);
  }
  bool mounted() const { return mounted_; }
  // Deleting the filler gives its space back while the tmpfs stays mounted, so the same folder
  // becomes writable again.
  void empty() const { fs::remove(at_ + "/filler"); }

 private:
  std::string at_;
  bool mounted_ = false;
};

TEST(FailuresTold, AcceptThatCannotBeRecordedStaysOnTheConsentScreenAndSaysWhy) {
  struct Case {
    const char* name;
    // Makes the settings unwritable; gives what lifts that again, or null when it cannot here.
    std::function<std::function<void()>(const std::string& data)> block;
    const char* cause;
  };
  // Declared outside the loop because the full-disk case fills it through a reference and the
  // function it returns uses it again later.
  std::unique_ptr<FullDisk> disk;
  const std::vector<Case> cases = {
      {"a folder at settings.json",
       [](const std::string& data) -> std::function<void()> {
         // A folder with something in it can neither be opened for writing nor be replaced by
         // renaming a file over it. The returned function keeps its own copy of the path.
         fs::create_directories(data + "/settings.json/inside");
         return [data] { fs::remove_all(data + "/settings.json"); };
       },
       "settings.json"},
      {"a full disk",
       [&disk](const std::string& data) -> std::function<void()> {
         disk = std::make_unique<FullDisk>(data);
         // The null becomes an empty std::function, which the loop takes as the sign to skip the
         // case.
         if (!disk->mounted()) return nullptr;
         return [&disk] { disk->empty(); };
       },
       "No space left on device"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir data;
    // Blocking comes before the app is built: a tmpfs mounted later would hide whatever had
    // already been written to the folder.
    const std::function<void()> unblock = c.block(data.path());
    if (!unblock) {
      std::cout << "skipped (no tmpfs can be mounted here): " << c.name << "\n";
      continue;
    }
    AppContainer app(testing::devEnv(data.path(), std::nullopt), nullptr, nullptr);
    QWidget window;
    window.resize(368, 800);
    auto* fill = new QVBoxLayout(&window);
    fill->setContentsMargins(0, 0, 0, 0);
    auto* screen = new ConsentScreen(app, [] {});
    fill->addWidget(screen);
    ASSERT_TRUE(testing::showActive(window));

    ::testing::internal::CaptureStderr();
    click(screen->findChild<ConsentLink*>("consent-accept"));
    QCoreApplication::processEvents();
    // processEvents() can leave deleteLater() objects waiting, so they are flushed here; otherwise
    // the lookups below could find widgets that are already on their way out.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    const std::string printed = ::testing::internal::GetCapturedStderr();
    EXPECT_FALSE(app.share().get().termsAccepted);
    auto* failure = screen->findChild<QLabel*>("consent-failure");
    ASSERT_NE(failure, nullptr);
    EXPECT_TRUE(failure->isVisible());
    EXPECT_NE(failure->text().toStdString().find(c.cause), std::string::npos)
        << failure->text().toStdString();
    // The reason on the screen must also be in stderr word for word. The check before it rules out
    // an empty text, which would match anything.
    EXPECT_NE(printed.find(failure->text().toStdString()), std::string::npos) << printed;
    EXPECT_NE(screen->findChild<ConsentLink*>("consent-accept"), nullptr) << "Accept is offered";

    // Once the cause is gone, Accept takes.
    unblock();
    // Looked up afresh, since a pointer from before the failed attempt might no longer be valid.
    click(screen->findChild<ConsentLink*>("consent-accept"));
    EXPECT_TRUE(app.share().get().termsAccepted);
    window.close();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    // Unmounts before the TempDir, which is destroyed at the end of this iteration, has to remove
    // the folder underneath.
    disk.reset();
  }
}

TEST(FailuresTold, ASwitchWhoseWriteFailsKeepsItsStateAndSaysWhyInTheMessageBar) {
  TempDir data;
  AppContainer app(testing::devEnv(data.path(), std::nullopt), nullptr, nullptr);
  testing::PanelHost host;
  ASSERT_TRUE(host.show());
  host.open([&app] { return new SettingsPanel(app); }, true);
  auto* quick = host.find<ZkSwitch>("setting-quick");
  ASSERT_NE(quick, nullptr);
  // The obstacle appears only once the panel is open, so app and panel start normally and the
  // click's write is what fails.
  fs::create_directories(data.file("settings.json/inside"));
  ::testing::internal::CaptureStderr();
  click(quick);
  ::testing::internal::GetCapturedStderr();
  EXPECT_FALSE(quick->isOn());
  EXPECT_EQ(app.settings().get().at("quick"), false);
  MessageBar* bar = MessageBar::of(host.home);
  ASSERT_NE(bar, nullptr);
  EXPECT_TRUE(bar->isVisible());
  const std::string said = bar->text().toStdString();
  EXPECT_TRUE(said.starts_with("The setting could not be saved: ")) << said;
  EXPECT_NE(said.find(data.file("settings.json")), std::string::npos) << said;
  fs::remove_all(data.file("settings.json"));
  // The same switch in the same open panel now turns on, which also shows that the first click did
  // reach it.
  click(quick);
  EXPECT_TRUE(quick->isOn());
}

TEST(FailuresTold, ASwitchTellsAssistiveTechnologyWhetherItIsOn) {
  QWidget window;
  auto* toggle = new ZkSwitch(
      "setting-x", "X", false, [](bool) {}, &window);
  window.show();
  QAccessibleInterface* face = QAccessible::queryAccessibleInterface(toggle);
  ASSERT_NE(face, nullptr);
  EXPECT_EQ(face->role(), QAccessible::CheckBox);
  EXPECT_TRUE(face->state().checkable);
  EXPECT_FALSE(face->state().checked);
  // The interface was fetched once, so its state must be read from the switch at each call and not
  // kept from creation.
  toggle->setOn(true);
  EXPECT_TRUE(face->state().checked);
  toggle->setOn(false);
  EXPECT_FALSE(face->state().checked);
  EXPECT_EQ(face->text(QAccessible::Name), "X");
}

}  // namespace
}  // namespace zentrik
