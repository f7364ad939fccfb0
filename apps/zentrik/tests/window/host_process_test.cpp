// The host runner as a user meets it: the test host started as a program on the test's own
// Xvfb, watched and driven from outside with xdotool, its window captured from the X server.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <QGuiApplication>
#include <QImage>
#include <QPixmap>
#include <QScreen>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "screens/theme/tokens.h"
#include "shots.h"
#include "test_support.h"
#include "x_session.h"

namespace zentrik {
namespace {

using testing::ChildProcess;
using testing::ChildStreams;
using testing::Geometry;
using testing::geometryOf;
using testing::kWait;
using testing::numberAfter;
using testing::poll;
using testing::ProgramRun;
using testing::requestClose;
using testing::TempDir;
using testing::XConnection;
using testing::xdotool;

// Whether another open file description can take the exclusive lock on `path` now.
bool lockIsFree(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return false;
  const bool free = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
  ::close(fd);
  return free;
}

// What the window manager reads: size hints with the minimum and the maximum at the window's
// size, and Motif hints without the maximize function or button.
void expectFixedAndNotMaximizable(std::uint32_t window, const Geometry& geometry) {
  const XConnection x;
  ASSERT_TRUE(x.ok());
  constexpr std::uint32_t kMinSize = 0x10, kMaxSize = 0x20;  // XSizeHints flags
  const std::vector<std::uint32_t> sizeHints = x.property32(window, "WM_NORMAL_HINTS");
  ASSERT_GE(sizeHints.size(), 9u);
  EXPECT_EQ(sizeHints[0] & (kMinSize | kMaxSize), kMinSize | kMaxSize);
  const auto width = static_cast<std::uint32_t>(geometry.width);
  const auto height = static_cast<std::uint32_t>(geometry.height);
  EXPECT_EQ(std::vector<std::uint32_t>(sizeHints.begin() + 5, sizeHints.begin() + 9),
            (std::vector<std::uint32_t>{width, height, width, height}));
  // flags, functions, decorations, input mode, status
  constexpr std::uint32_t kFunctions = 1, kDecorations = 2, kMaximizeFunction = 0x10,
                          kMaximizeButton = 0x40;
  const std::vector<std::uint32_t> motif = x.property32(window, "_MOTIF_WM_HINTS");
  ASSERT_GE(motif.size(), 3u);
  EXPECT_EQ(motif[0] & (kFunctions | kDecorations), kFunctions | kDecorations);
  EXPECT_EQ(motif[1] & kMaximizeFunction, 0u);
  EXPECT_EQ(motif[2] & kMaximizeButton, 0u);
}

// The window as the X server shows it, once the test host's accent block is painted.
std::optional<QImage> captureWindow(std::uint32_t window) {
  return poll<QImage>([window]() -> std::optional<QImage> {
    const QImage image = QGuiApplication::primaryScreen()->grabWindow(window).toImage();
    if (image.width() < 200 || image.pixelColor(80, 48) != zk().accent) return std::nullopt;
    return image;
  });
}

// Not one colour; the background everywhere but the accent block the root paints.
void expectBackgroundAroundTheBlock(const QImage& image, const Geometry& window) {
  ASSERT_EQ(image.size(), QSize(window.width, window.height));
  const QColor background = zk().bg;
  const QColor accent = zk().accent;
  const QRect block(24, 24, 120, 48);
  int misplaced = 0;
  for (int y = 0; y < image.height(); ++y)
    for (int x = 0; x < image.width(); ++x)
      misplaced += image.pixelColor(x, y) != (block.contains(x, y) ? accent : background);
  EXPECT_GT(testing::colourCount(image), 1);
  EXPECT_EQ(misplaced, 0);
}

class HostProcessTest : public ::testing::Test {
 protected:
  TempDir runtime;

  std::vector<std::string> environment(
      std::map<std::string, std::optional<std::string>> changes = {}) const {
    changes.emplace("XDG_RUNTIME_DIR", runtime.path());
    changes.emplace("QT_SCALE_FACTOR", std::nullopt);
    return testing::environmentWith(changes);
  }

  // Its messages go to the test's own standard error.
  static std::unique_ptr<ChildProcess> startHost(const std::vector<std::string>& env) {
    return std::make_unique<ChildProcess>(std::vector<std::string>{ZENTRIK_TEST_HOST},
                                          ChildStreams{}, env);
  }

  // The host's visible window.
  static std::optional<std::uint32_t> windowOf(const ChildProcess& host) {
    return poll<std::uint32_t>([&host]() -> std::optional<std::uint32_t> {
      const ProgramRun run =
          xdotool({"search", "--onlyvisible", "--pid", std::to_string(host.pid())});
      const auto id = numberAfter(run.out, "");
      if (!id) return std::nullopt;
      return static_cast<std::uint32_t>(*id);
    });
  }

  static std::optional<Geometry> geometryBecomes(std::uint32_t window, const Geometry& wanted) {
    return poll<Geometry>([&]() -> std::optional<Geometry> {
      const auto now = geometryOf(window);
      return now == wanted ? now : std::nullopt;
    });
  }

  static void press(std::uint32_t window, const std::string& key) {
    EXPECT_EQ(xdotool({"windowfocus", "--sync", std::to_string(window)}).exitCode, 0);
    EXPECT_EQ(xdotool({"key", key}).exitCode, 0);
  }

  static void expectExitsWith(ChildProcess& host, int code) {
    const std::optional<int> status = host.wait(kWait);
    ASSERT_TRUE(status);
    EXPECT_EQ(testing::exitCodeOf(*status), code);
  }
};

TEST_F(HostProcessTest, AppearsAtItsPlaceThenMovesOnceAndEndsWhenClosed) {
  // 1920 x 1080 with nothing reserved: a 400 x 640 window goes to (760, 176).
  ASSERT_EQ(QGuiApplication::primaryScreen()->availableGeometry(), QRect(0, 0, 1920, 1080));
  auto host = startHost(environment());
  const auto window = windowOf(*host);
  ASSERT_TRUE(window) << "no window";

  const Geometry created{10, 10, 368, 800};
  ASSERT_TRUE(geometryBecomes(*window, created)) << geometryOf(*window).value_or(Geometry{});
  EXPECT_EQ(xdotool({"getwindowname", std::to_string(*window)}).out, "Zentrik\n");
  expectFixedAndNotMaximizable(*window, created);
  const auto before = captureWindow(*window);
  ASSERT_TRUE(before) << "nothing painted";
  EXPECT_FALSE(testing::keepShot(*before, "host_before_move").isEmpty());
  expectBackgroundAroundTheBlock(*before, created);

  // Both instance locks are held while it runs.
  const std::string appLock = runtime.file("ZentrikApp.lock");
  const std::string globalLock = runtime.file("Global-ZentrikApp.lock");
  EXPECT_FALSE(lockIsFree(appLock));
  EXPECT_FALSE(lockIsFree(globalLock));

  press(*window, "f");
  const Geometry placed{760, 176, 400, 640};
  ASSERT_TRUE(geometryBecomes(*window, placed)) << geometryOf(*window).value_or(Geometry{});
  const auto after = captureWindow(*window);
  ASSERT_TRUE(after) << "nothing painted";
  EXPECT_FALSE(testing::keepShot(*after, "host_after_move").isEmpty());
  expectBackgroundAroundTheBlock(*after, placed);
  expectFixedAndNotMaximizable(*window, placed);
  // On the whole screen: the block went with the window; where the window was is bare.
  const QImage screen = QGuiApplication::primaryScreen()->grabWindow(0).toImage();
  EXPECT_FALSE(testing::keepShot(screen, "host_screen_after_move").isEmpty());
  EXPECT_EQ(screen.pixelColor(placed.x + 80, placed.y + 48), zk().accent);
  EXPECT_EQ(screen.pixelColor(placed.x + 200, placed.y + 320), zk().bg);
  EXPECT_NE(screen.pixelColor(created.x + 80, created.y + 48), zk().accent);
  EXPECT_NE(screen.pixelColor(created.x + 200, created.y + 320), zk().bg);

  // A later size resizes where the window is.
  press(*window, "f");
  const Geometry resized{760, 176, 420, 600};
  ASSERT_TRUE(geometryBecomes(*window, resized)) << geometryOf(*window).value_or(Geometry{});

  requestClose(*window);
  expectExitsWith(*host, 0);
  EXPECT_TRUE(lockIsFree(appLock));
  EXPECT_TRUE(lockIsFree(globalLock));
}

TEST_F(HostProcessTest, QuittingFadesAndEndsWithZero) {
  auto host = startHost(environment());
  const auto window = windowOf(*host);
  ASSERT_TRUE(window) << "no window";
  press(*window, "q");
  expectExitsWith(*host, 0);
}

TEST_F(HostProcessTest, ASecondInstanceStartsWhileTheFirstHoldsTheLocks) {
  auto first = startHost(environment());
  const auto firstWindow = windowOf(*first);
  ASSERT_TRUE(firstWindow);
  auto second = startHost(environment());
  const auto secondWindow = windowOf(*second);
  ASSERT_TRUE(secondWindow);
  EXPECT_NE(*firstWindow, *secondWindow);
  requestClose(*secondWindow);
  expectExitsWith(*second, 0);
  requestClose(*firstWindow);
  expectExitsWith(*first, 0);
}

TEST_F(HostProcessTest, AScaleFactorScalesTheDevicePixels) {
  auto host = startHost(environment({{"QT_SCALE_FACTOR", "1.5"}}));
  const auto window = windowOf(*host);
  ASSERT_TRUE(window) << "no window";
  // (10, 10) and 368 x 800 logical pixels.
  const Geometry created{15, 15, 552, 1200};
  ASSERT_TRUE(geometryBecomes(*window, created)) << geometryOf(*window).value_or(Geometry{});
  // On a 1280 x 720 logical display, 400 x 640 goes to (440, 32).
  press(*window, "f");
  const Geometry placed{660, 48, 600, 960};
  ASSERT_TRUE(geometryBecomes(*window, placed)) << geometryOf(*window).value_or(Geometry{});
  requestClose(*window);
  expectExitsWith(*host, 0);
}

TEST_F(HostProcessTest, WithoutADisplayItSaysSoAndEndsWithOne) {
  const ProgramRun run = testing::runProgram({ZENTRIK_TEST_HOST}, "",
                                             environment({{"DISPLAY", std::nullopt},
                                                          {"WAYLAND_DISPLAY", std::nullopt},
                                                          {"QT_QPA_PLATFORM", std::nullopt}}),
                                             kWait);
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_EQ(run.err, "Zentrik needs a graphical display (DISPLAY is not set)\n");
}

TEST_F(HostProcessTest, ARootThatCannotBeMadeEndsWithOne) {
  const ProgramRun run =
      testing::runProgram({ZENTRIK_TEST_HOST, "--no-root"}, "", environment(), kWait);
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_NE(run.err.find("Zentrik: the application's window content could not be made\n"),
            std::string::npos)
      << run.err;
}

}  // namespace
}  // namespace zentrik
