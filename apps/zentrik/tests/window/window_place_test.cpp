// The real zentrik's window as the X server shows it, over a data folder with the terms accepted:
// where it is placed once the plan has arrived (on the test's own 1920 × 1080 Xvfb, and on an
// Xvfb of its own less than 900 pixels high, where the compact layout is chosen), and the keys
// after the download panel that a slim build opens at start, before its window is active.
#include <signal.h>
#include <sys/stat.h>
#include <xcb/xcb.h>

#include <QGuiApplication>
#include <QImage>
#include <QPixmap>
#include <QScreen>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "install_consent.h"
#include "screens/theme/tokens.h"
#include "screens/window/optical_position.h"
#include "shots.h"
#include "test_support.h"
#include "x_session.h"
#include "xvfb_server.h"

namespace zentrik {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::blockAt;
using testing::ChildProcess;
using testing::ChildStreams;
using testing::Geometry;
using testing::numberAfter;
using testing::ProgramRun;
using testing::TempDir;

using Clock = std::chrono::steady_clock;

// The X server the program and the probes talk to: the test's own (empty) or another.
struct Display {
  std::string name;  // ":N", empty for the test's own
  QSize size;
};

ProgramRun xdotoolOn(const Display& display, const std::vector<std::string>& args) {
  std::vector<std::string> argv{"/usr/bin/xdotool"};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<std::string> env;
  if (!display.name.empty()) env = testing::environmentWith({{"DISPLAY", display.name}});
  return testing::runProgram(argv, "", env, 30s);
}

std::optional<Geometry> geometryOn(const Display& display, std::uint32_t window) {
  const ProgramRun run = xdotoolOn(display, {"getwindowgeometry", std::to_string(window)});
  if (run.exitCode != 0) return std::nullopt;
  return testing::geometryIn(run.out);
}

// The window's pixels as the X server holds them (24-bit visuals: 32-bit pixels, little endian),
// through a connection of its own to `display`; null when the server gives none.
QImage captureOn(const Display& display, std::uint32_t window) {
  if (display.name.empty())
    return QGuiApplication::primaryScreen()->grabWindow(window).toImage().convertToFormat(
        QImage::Format_RGB32);
  xcb_connection_t* x = xcb_connect(display.name.c_str(), nullptr);
  QImage image;
  if (xcb_connection_has_error(x) == 0) {
    xcb_get_geometry_reply_t* geometry =
        xcb_get_geometry_reply(x, xcb_get_geometry(x, window), nullptr);
    if (geometry && geometry->width > 0 && geometry->height > 0 && geometry->width <= 4096 &&
        geometry->height <= 4096) {
      xcb_get_image_reply_t* reply =
          xcb_get_image_reply(x,
                              xcb_get_image(x, XCB_IMAGE_FORMAT_Z_PIXMAP, window, 0, 0,
                                            geometry->width, geometry->height, ~0u),
                              nullptr);
      const std::size_t bytes = std::size_t(geometry->width) * geometry->height * 4;
      if (reply && reply->depth == 24 && std::size_t(xcb_get_image_data_length(reply)) >= bytes) {
        image = QImage(geometry->width, geometry->height, QImage::Format_RGB32);
        const std::uint8_t* data = xcb_get_image_data(reply);
        for (int row = 0; row < geometry->height; ++row)
          std::memcpy(image.scanLine(row), data + std::size_t(row) * geometry->width * 4,
                      std::size_t(geometry->width) * 4);
      }
      std::free(reply);
    }
    std::free(geometry);
  }
  xcb_disconnect(x);
  return image;
}

// Along row `y`, the first and last columns whose pixels are not `ground`.
std::optional<std::pair<int, int>> inkAlong(const QImage& image, int y, QRgb ground) {
  std::optional<std::pair<int, int>> span;
  for (int x = 0; x < image.width(); ++x) {
    if (testing::near(image.pixel(x, y), ground, 2)) continue;
    if (!span) span = std::pair{x, x};
    span->second = x;
  }
  return span;
}

// The first row of the column strip (28 to 308 pixels across) with anything on the ground:
// the top of the badge; -1 when there is none.
int badgeTop(const QImage& home) {
  const QImage middle = home.copy(28, 0, 280, home.height());
  for (int y = 0; y < middle.height(); ++y)
    if (inkAlong(middle, y, zk().bg.rgb())) return y;
  return -1;
}

// The home screen with the plan in, laid out whole: the run button's face (a block of
// buttonIdle the layout's width wide), the live chart's bar tracks in `surface` between the
// status card and the face, and plain ground in the side paddings and below the last block (no
// scroll bar: the window holds the whole column).
bool plannedAndWhole(const QImage& image) {
  const ZkTokens& t = zk();
  if (image.isNull() || image.width() != 368) return false;
  const QRect face = blockAt(image, {44, 70, 290, 324}, t.buttonIdle.rgb());
  if (face.height() < 40) return false;
  const QRect card = blockAt(image, {32, 184, 336}, t.surface.rgb());
  if (card.height() < 30 || card.bottom() >= face.top()) return false;
  bool tracks = false;
  for (int y = card.bottom() + 40; y < face.top() - 40 && !tracks; ++y)
    tracks = testing::shareOf(image, QRect(120, y, 220, 1), t.surface.rgb(), 1) > 0.8;
  const QRgb bg = t.bg.rgb();
  return tracks && testing::shareOf(image, QRect(0, 0, 20, image.height()), bg, 0) > 0.999 &&
         testing::shareOf(image, QRect(image.width() - 20, 60, 20, image.height() - 60), bg, 0) >
             0.999 &&
         testing::shareOf(image, QRect(0, image.height() - 8, image.width(), 8), bg, 0) > 0.999;
}

class WindowPlaceTest : public ::testing::Test {
 protected:
  WindowPlaceTest() {
    fs::create_directories(runtime());
    ::chmod(runtime().c_str(), 0700);
    fs::create_directories(data());
    acceptTerms(data());
  }

  std::string data() const { return fs::absolute(root_.file("data")).string(); }
  std::string runtime() const { return fs::absolute(root_.file("run")).string(); }

  std::vector<std::string> environment(const Display& display, bool slim = false) const {
    std::map<std::string, std::optional<std::string>> changes = {
        {"ZENTRIK_DATA", data()},
        {"ZENTRIK_NO_BROWSER", "1"},
        {"ZENTRIK_BACKENDS", "onnxruntime"},
        {"ZENTRIK_WORKLOADS", std::nullopt},
        {"ZENTRIK_WORKER", std::nullopt},
        {"ZENTRIK_SLIM", slim ? std::optional<std::string>("1") : std::nullopt},
        {"XDG_RUNTIME_DIR", runtime()},
        {"QT_SCALE_FACTOR", std::nullopt},
    };
    if (!display.name.empty()) changes["DISPLAY"] = display.name;
    return testing::environmentWith(changes);
  }

  ChildProcess& start(const Display& display, bool slim = false) {
    started_ = Clock::now();
    app_ = std::make_unique<ChildProcess>(
        std::vector<std::string>{ZENTRIK_PROGRAM},
        ChildStreams{.outFile = root_.file("zentrik.out"), .errFile = root_.file("zentrik.err")},
        environment(display, slim));
    return *app_;
  }

  // The program's visible main window.
  std::optional<std::uint32_t> windowOf(const Display& display) const {
    return testing::poll<std::uint32_t>([&]() -> std::optional<std::uint32_t> {
      const ProgramRun run = xdotoolOn(
          display,
          {"search", "--onlyvisible", "--pid", std::to_string(app_->pid()), "--name", "^Zentrik"});
      const auto id = numberAfter(run.out, "");
      if (!id) return std::nullopt;
      return static_cast<std::uint32_t>(*id);
    });
  }

  // Where the window went, as seen while waiting for `done`: each geometry it took, with the
  // time it was first seen, since the program started.
  struct Seen {
    Geometry geometry;
    std::chrono::milliseconds at;
  };
  std::optional<QImage> follow(const Display& display, std::uint32_t window,
                               const std::function<bool(const QImage&)>& done,
                               bool placed = false) {
    return testing::poll<QImage>([&]() -> std::optional<QImage> {
      if (const auto g = geometryOn(display, window);
          g && (seen_.empty() || !(seen_.back().geometry == *g)))
        seen_.push_back(
            {*g, std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started_)});
      QImage image = captureOn(display, window);
      if (image.isNull() || !done(image)) return std::nullopt;
      // The capture and the geometry agree: the X server has the window at that size; and
      // with `placed` it has left the place where it first showed.
      const auto g = geometryOn(display, window);
      if (!g || g->width != image.width() || g->height != image.height()) return std::nullopt;
      if (seen_.empty() || !(seen_.back().geometry == *g))
        seen_.push_back(
            {*g, std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started_)});
      const QPoint at(g->x, g->y);
      const QPoint first(seen_.front().geometry.x, seen_.front().geometry.y);
      if (placed && at == first && !ruleFor(display, at)) return std::nullopt;
      return image;
    });
  }

  // The placement rule's answer for a window of that size on `display`.
  static QPoint placedFor(const Display& display, int width, int height) {
    const QRectF all(QPointF(0, 0), QSizeF(display.size));
    return opticalPosition(QSizeF(width, height), all.intersected(QRectF(0, 0, width, height)),
                           {all})
        .toPoint();
  }

  // Whether `at` is the rule's answer for a size the window has had.
  bool ruleFor(const Display& display, QPoint at) const {
    return std::any_of(seen_.begin(), seen_.end(), [&](const Seen& s) {
      return placedFor(display, s.geometry.width, s.geometry.height) == at;
    });
  }

  // Checks that the window was placed once, by the placement rule on `display`, for the
  // planned column `final` holds, and never moved after.
  void expectPlacedForThePlan(const Display& display, const Geometry& final) {
    ASSERT_FALSE(seen_.empty());
    EXPECT_EQ(final.width, 368);
    const auto placedFor = [&](int width, int height) {
      return WindowPlaceTest::placedFor(display, width, height);
    };
    // The first sighting at the final place: the window's size then.
    auto placed = std::find_if(seen_.begin(), seen_.end(), [&](const Seen& s) {
      return s.geometry.x == final.x && s.geometry.y == final.y;
    });
    ASSERT_NE(placed, seen_.end());
    for (auto later = placed; later != seen_.end(); ++later)
      EXPECT_EQ(QPoint(later->geometry.x, later->geometry.y), QPoint(final.x, final.y))
          << "the window moved again after it was placed";
    // The show gate opens at the first report after the plan has come, or at the first report
    // after one second from the start: placed within that second, the window was placed for the
    // planned column, which is the size it keeps.
    if (placed->at < 1s) {
      EXPECT_EQ(placedFor(final.width, final.height), QPoint(final.x, final.y))
          << "placed for " << placed->geometry << ", at last " << final;
    } else {
      // The second passed first (a loaded machine): placed for a size the window had then; it
      // may have grown before it was seen at its place.
      EXPECT_TRUE(ruleFor(display, QPoint(final.x, final.y)))
          << "placed after " << placed->at.count() << " ms, at last " << final;
    }
  }

  // Ctrl+Q, as the user quits: the program ends with 0.
  void quit(const Display& display, std::uint32_t window) {
    ASSERT_EQ(xdotoolOn(display, {"windowfocus", "--sync", std::to_string(window)}).exitCode, 0);
    ASSERT_EQ(xdotoolOn(display, {"key", "ctrl+q"}).exitCode, 0);
    const std::optional<int> status = app_->wait(60s);
    ASSERT_TRUE(status) << "Ctrl+Q did not end the program";
    EXPECT_EQ(testing::exitCodeOf(*status), 0);
  }

  TempDir root_;
  std::unique_ptr<ChildProcess> app_;
  Clock::time_point started_;
  std::vector<Seen> seen_;
};

TEST_F(WindowPlaceTest, PlacedOnceForThePlannedColumn) {
  const Display display{"", QGuiApplication::primaryScreen()->size()};
  ChildProcess& app = start(display);
  ASSERT_TRUE(app.started());
  const auto window = windowOf(display);
  ASSERT_TRUE(window) << "no window";
  const auto home = follow(display, *window, plannedAndWhole, true);
  ASSERT_TRUE(home) << "no home screen with its plan";
  EXPECT_FALSE(testing::keepShot(*home, "window-placed").isEmpty());
  const Geometry final = seen_.back().geometry;
  expectPlacedForThePlan(display, final);
  // The regular layout: the badge's top 20 pixels down, where the column starts.
  EXPECT_EQ(badgeTop(*home), 20);
  quit(display, *window);
}

TEST_F(WindowPlaceTest, UnderNineHundredPixelsHighTheCompactLayoutIsChosen) {
  testing::XvfbServer small("1024x860x24");
  ASSERT_TRUE(small.running()) << small.error();
  const Display display{small.display(), QSize(1024, 860)};
  ChildProcess& app = start(display);
  ASSERT_TRUE(app.started());
  const auto window = windowOf(display);
  ASSERT_TRUE(window) << "no window";
  const auto home = follow(display, *window, plannedAndWhole, true);
  ASSERT_TRUE(home) << "no home screen with its plan";
  EXPECT_FALSE(testing::keepShot(*home, "window-compact").isEmpty());
  const Geometry final = seen_.back().geometry;
  expectPlacedForThePlan(display, final);
  EXPECT_LT(final.height, 860) << "the compact column fits the display";
  // The compact layout: 12 pixels above the column, the badge 88 wide (not 148); left of the
  // menu button.
  const QImage middle = home->copy(28, 0, 280, home->height());
  const int top = badgeTop(*home);
  EXPECT_EQ(top, 12);
  int widest = 0;
  for (int y = top; y >= 0 && y < top + 88; ++y)
    if (const auto span = inkAlong(middle, y, zk().bg.rgb()))
      widest = std::max(widest, span->second - span->first + 1);
  EXPECT_LE(widest, 88);
  EXPECT_GT(widest, 60);
  quit(display, *window);
}

// Whether a panel is open: its barrier dims the ground at the window's top, above the badge and
// left of the menu button.
bool dimmed(const QImage& image) {
  if (image.isNull() || image.width() < 200) return false;
  const QColor bg = zk().bg;
  const QRgb under = qRgb(bg.red() / 2, bg.green() / 2, bg.blue() / 2);
  return testing::shareOf(image, QRect(100, 2, 160, 6), under, 2) > 0.99;
}
bool plain(const QImage& image) {
  return !image.isNull() && testing::shareOf(image, QRect(100, 2, 160, 6), zk().bg.rgb(), 0) > 0.99;
}

TEST_F(WindowPlaceTest, TheKeysWorkAfterTheDownloadPanelASlimBuildOpensAtStart) {
  const Display display{"", QGuiApplication::primaryScreen()->size()};
  ChildProcess& app = start(display, true);
  ASSERT_TRUE(app.started());
  const auto window = windowOf(display);
  ASSERT_TRUE(window) << "no window";
  // The plan finds the pack missing, and the download panel opens over the home screen.
  const auto prompted = follow(display, *window, dimmed);
  ASSERT_TRUE(prompted) << "no download panel";
  EXPECT_FALSE(testing::keepShot(*prompted, "window-slim-prompt").isEmpty());
  const auto press = [&](const char* key, const std::function<bool(const QImage&)>& then) {
    SCOPED_TRACE(key);
    ASSERT_EQ(xdotoolOn(display, {"windowfocus", "--sync", std::to_string(*window)}).exitCode, 0);
    ASSERT_EQ(xdotoolOn(display, {"key", key}).exitCode, 0);
    const auto shot = follow(display, *window, then);
    ASSERT_TRUE(shot) << "nothing came of " << key;
  };
  // Escape closes it; then each key of the shell does its part: Ctrl+comma the settings,
  // Ctrl+L the reports (each closed with Escape), Enter presses the run button, which the
  // missing pack refuses by raising the download panel again.
  press("Escape", plain);
  press("ctrl+comma", dimmed);
  press("Escape", plain);
  press("ctrl+l", dimmed);
  press("Escape", plain);
  press("Return", dimmed);
  press("Escape", plain);
  quit(display, *window);
}

}  // namespace
}  // namespace zentrik
