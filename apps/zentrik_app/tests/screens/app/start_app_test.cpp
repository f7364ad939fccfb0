// The application's entry offscreen: the start-up line, the window prepared first, the theme
// and locale, and a root whose shell shows the consent screen over a fresh data folder.
#include <QApplication>
#include <QLocale>
#include <QStyle>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "../window/recording_window.h"
#include "engine_host_support.h"
#include "screens/app/app_shell.h"
#include "screens/app/start_app.h"
#include "test_support.h"

namespace zentrik {
namespace {

namespace fs = std::filesystem;

TEST(StartupLine, NamesTheDataFolderAndThePackOrNone) {
  struct Case {
    std::optional<std::string> pack;
    const char* line;
  };
  const Case cases[] = {
      {std::nullopt, "Zentrik linux: data /home/u/.local/share/Zentrik; pack none"},
      {"/opt/zentrik/workloads",
       "Zentrik linux: data /home/u/.local/share/Zentrik; pack /opt/zentrik/workloads"},
  };
  for (const Case& c : cases) {
    const AppEnv env{"/home/u/.local/share/Zentrik", c.pack, std::nullopt,
                     BuildConfig(BuildEnv::dev, "", {})};
    EXPECT_EQ(startupLine(env), c.line);
  }
}

TEST(StartApp, PreparesTheWindowPrintsTheLineAndGatesOnConsent) {
  // The data folder of a user without one yet: the XDG data home is read as the entry runs.
  testing::TempDir home;
  const std::string dataHome = fs::absolute(home.path()).string();
  const char* before = std::getenv("XDG_DATA_HOME");
  const std::optional<std::string> kept =
      before ? std::optional<std::string>(before) : std::nullopt;
  ::setenv("XDG_DATA_HOME", dataHome.c_str(), 1);
  ChannelHub hub;
  testing::RecordingWindow window;
  ::testing::internal::CaptureStdout();
  std::unique_ptr<QWidget> root = startApp(hub, window);
  const std::string out = ::testing::internal::GetCapturedStdout();
  if (kept)
    ::setenv("XDG_DATA_HOME", kept->c_str(), 1);
  else
    ::unsetenv("XDG_DATA_HOME");

  EXPECT_EQ(out, "Zentrik linux: data " + dataHome + "/Zentrik; pack " + testing::buildBin() +
                     "/workloads\n");
  EXPECT_TRUE(fs::is_directory(dataHome + "/Zentrik"));
  // The window is prepared before anything is built.
  const std::vector<std::string> prepared = {"size 368x800", "background ff0a0b10", "title Zentrik",
                                             "resizable false", "maximizable false"};
  ASSERT_GE(window.calls.size(), prepared.size());
  EXPECT_EQ(std::vector<std::string>(window.calls.begin(), window.calls.begin() + 5), prepared);
  EXPECT_EQ(QLocale().name(), "en_US");
  EXPECT_EQ(qApp->style()->name().toLower(), "fusion");
  AppShell* shell = root->findChild<AppShell*>();
  ASSERT_NE(shell, nullptr);
  EXPECT_NE(shell->consent(), nullptr);
  EXPECT_EQ(shell->home(), nullptr);
  EXPECT_FALSE(fs::exists(dataHome + "/Zentrik/settings.json"))
      << "nothing accepted, nothing written";
  root.reset();
}

}  // namespace
}  // namespace zentrik
