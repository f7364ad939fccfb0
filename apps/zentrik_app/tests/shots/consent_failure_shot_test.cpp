// A screenshot of the consent screen after an Accept that could not be recorded (a folder at
// settings.json), on the program's own Xvfb in the main window's size, kept as an artefact and
// checked for where the failure's text lies and in which colour.
#include <QApplication>
#include <QLabel>
#include <QTest>
#include <QVBoxLayout>

#include <gtest/gtest.h>

#include <filesystem>

#include "engine_host_support.h"
#include "event_pump.h"
#include "screens/consent/consent_link.h"
#include "screens/consent/consent_screen.h"
#include "screens/theme/tokens.h"
#include "shots.h"
#include "state/host/app_container.h"
#include "test_support.h"

namespace zentrik {
namespace {

TEST(ConsentFailureShot, TheFailureTextUnderTheVersionLine) {
  testing::TempDir data;
  std::filesystem::create_directories(data.file("settings.json/inside"));
  AppContainer app(testing::devEnv(data.path(), std::nullopt), nullptr, nullptr);
  buildTheme(*qApp);
  QWidget window;
  window.setFixedSize(368, 800);
  auto* fill = new QVBoxLayout(&window);
  fill->setContentsMargins(0, 0, 0, 0);
  auto* screen = new ConsentScreen(app, [] {});
  fill->addWidget(screen);
  window.show();
  window.activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&window) && QTest::qWaitForWindowActive(&window));

  ::testing::internal::CaptureStderr();
  auto* accept = screen->findChild<ConsentLink*>("consent-accept");
  QTest::mouseClick(accept, Qt::LeftButton, {}, accept->rect().center());
  ::testing::internal::GetCapturedStderr();
  QLabel* failure = nullptr;
  ASSERT_TRUE(testing::pumpUntil([&] {
    failure = screen->findChild<QLabel*>("consent-failure");
    return failure != nullptr && failure->isVisible();
  }));
  testing::pumpFor(std::chrono::milliseconds(50));
  const QImage shot = testing::shotOf(window);
  ASSERT_FALSE(testing::keepShot(shot, "consent-failure").isEmpty());

  const auto inWindow = [&window](const QWidget* w) {
    return QRect(w->mapTo(&window, QPoint(0, 0)), w->size());
  };
  const QRect text = inWindow(failure);
  const QRect version = inWindow(screen->findChild<QWidget*>("consent-version"));
  EXPECT_GT(text.top(), version.bottom());
  // Within the content column, wrapped to its width, and in the text colour.
  EXPECT_GE(text.left(), ConsentScreen::kPadding);
  EXPECT_LE(text.right(), 368 - ConsentScreen::kPadding);
  EXPECT_GT(text.height(), failure->fontMetrics().height());
  const QRgb ink = testing::inkOf(shot, text, zk().bg.rgb());
  EXPECT_TRUE(testing::near(ink, zk().text.rgb(), 10)) << std::hex << ink;
}

}  // namespace
}  // namespace zentrik
