// The host runner as a user meets it: the test host started as a program on the test's own
// Xvfb, watched and driven from outside with xdotool, its window captured from the X server.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <QGuiApplication>
#include <QImage>
#include <QPixmap>
#include <QScreen>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "state/palette.h"
#include "test_support.h"

namespace zentrik {
namespace {

using namespace std::chrono_literals;
using testing::ChildProcess;
using testing::ChildStreams;
using testing::ProgramRun;
using testing::TempDir;

constexpr std::chrono::seconds kWait(20);

struct Geometry {
  int x = 0, y = 0, width = 0, height = 0;
  bool operator==(const Geometry&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Geometry& g) {
  return out << g.width << "x" << g.height << " at (" << g.x << ", " << g.y << ")";
}

// Retries `probe` every 50 ms until it gives a value or `kWait` has passed.
template <class T>
std::optional<T> poll(const std::function<std::optional<T>()>& probe) {
  const auto deadline = std::chrono::steady_clock::now() + kWait;
  while (true) {
    if (auto value = probe()) return value;
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(50ms);
  }
}

ProgramRun xdotool(const std::vector<std::string>& args) {
  std::vector<std::string> argv{"/usr/bin/xdotool"};
  argv.insert(argv.end(), args.begin(), args.end());
  return testing::runProgram(argv, "", {}, 30s);
}

// The number after `label` in xdotool's report, up to the first character not a digit (at most
// ten digits: a window id).
std::optional<std::int64_t> numberAfter(const std::string& text, const std::string& label) {
  const auto at = text.find(label);
  if (at == std::string::npos) return std::nullopt;
  std::size_t pos = at + label.size();
  std::int64_t value = 0;
  std::size_t digits = 0;
  while (pos < text.size() && digits < 10 && text[pos] >= '0' && text[pos] <= '9') {
    value = value * 10 + (text[pos++] - '0');
    ++digits;
  }
  if (digits == 0) return std::nullopt;
  return value;
}

// "Position: X,Y (screen: 0)" and "Geometry: WxH" of `xdotool getwindowgeometry`.
std::optional<Geometry> geometryOf(std::uint32_t window) {
  const ProgramRun run = xdotool({"getwindowgeometry", std::to_string(window)});
  if (run.exitCode != 0) return std::nullopt;
  const auto x = numberAfter(run.out, "Position: ");
  const auto y = numberAfter(run.out, ",");
  const auto width = numberAfter(run.out, "Geometry: ");
  const auto height = numberAfter(run.out.substr(run.out.find("Geometry: ") + 10), "x");
  if (!x || !y || !width || !height) return std::nullopt;
  return Geometry{int(*x), int(*y), int(*width), int(*height)};
}

// Whether another open file description can take the exclusive lock on `path` now.
bool lockIsFree(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return false;
  const bool free = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
  ::close(fd);
  return free;
}

// A connection of the test's own to its X server, for what xdotool does not offer.
class XConnection {
 public:
  XConnection() : connection_(xcb_connect(nullptr, nullptr)) {}
  ~XConnection() { xcb_disconnect(connection_); }
  XConnection(const XConnection&) = delete;
  XConnection& operator=(const XConnection&) = delete;

  bool ok() const { return xcb_connection_has_error(connection_) == 0; }
  xcb_connection_t* get() const { return connection_; }

  xcb_atom_t atom(const char* name) const {
    xcb_intern_atom_reply_t* reply = xcb_intern_atom_reply(
        connection_, xcb_intern_atom(connection_, 0, std::strlen(name), name), nullptr);
    const xcb_atom_t value = reply == nullptr ? xcb_atom_t{XCB_ATOM_NONE} : reply->atom;
    std::free(reply);
    return value;
  }

  // A property of 32-bit items (at most 64 of them); empty when the window has none.
  std::vector<std::uint32_t> property32(std::uint32_t window, const char* name) const {
    xcb_get_property_reply_t* reply = xcb_get_property_reply(
        connection_, xcb_get_property(connection_, 0, window, atom(name), XCB_ATOM_ANY, 0, 64),
        nullptr);
    std::vector<std::uint32_t> items;
    if (reply != nullptr && reply->format == 32) {
      const auto* data = static_cast<const std::uint32_t*>(xcb_get_property_value(reply));
      items.assign(data, data + xcb_get_property_value_length(reply) / 4);
    }
    std::free(reply);
    return items;
  }

 private:
  xcb_connection_t* connection_;
};

// What a window manager sends when the user closes a window: WM_DELETE_WINDOW.
void requestClose(std::uint32_t window) {
  const XConnection x;
  ASSERT_TRUE(x.ok());
  xcb_connection_t* connection = x.get();
  xcb_client_message_event_t event{};
  event.response_type = XCB_CLIENT_MESSAGE;
  event.format = 32;
  event.window = window;
  event.type = x.atom("WM_PROTOCOLS");
  event.data.data32[0] = x.atom("WM_DELETE_WINDOW");
  event.data.data32[1] = XCB_CURRENT_TIME;
  // Checked, so the server has taken it before the connection goes.
  xcb_generic_error_t* error = xcb_request_check(
      connection, xcb_send_event_checked(connection, 0, window, XCB_EVENT_MASK_NO_EVENT,
                                         reinterpret_cast<const char*>(&event)));
  EXPECT_EQ(error, nullptr);
  std::free(error);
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

QColor argb(Argb colour) { return QColor::fromRgba(colour); }

// The window as the X server shows it, once the test host's accent block is painted.
std::optional<QImage> captureWindow(std::uint32_t window) {
  return poll<QImage>([window]() -> std::optional<QImage> {
    const QImage image = QGuiApplication::primaryScreen()->grabWindow(window).toImage();
    if (image.width() < 200 || image.pixelColor(80, 48) != argb(palette().accent))
      return std::nullopt;
    return image;
  });
}

// Kept for a look after the run.
void keepArtefact(const QImage& image, const std::string& name) {
  const std::filesystem::path folder =
      std::filesystem::path(ZENTRIK_BINARY_DIR) / "artefacts" / "host_window";
  std::filesystem::create_directories(folder);
  EXPECT_TRUE(image.save(QString::fromStdString((folder / name).string()), "PNG"));
}

// Not one colour; the background everywhere but the accent block the root paints.
void expectBackgroundAroundTheBlock(const QImage& image, const Geometry& window) {
  ASSERT_EQ(image.size(), QSize(window.width, window.height));
  const QColor background = argb(palette().bg);
  const QColor accent = argb(palette().accent);
  const QRect block(24, 24, 120, 48);
  std::set<QRgb> colours;
  int misplaced = 0;
  for (int y = 0; y < image.height(); ++y) {
    for (int x = 0; x < image.width(); ++x) {
      const QColor pixel = image.pixelColor(x, y);
      colours.insert(pixel.rgb());
      if (pixel != (block.contains(x, y) ? accent : background)) ++misplaced;
    }
  }
  EXPECT_GT(colours.size(), 1u);
  EXPECT_EQ(misplaced, 0);
}

class HostProcessTest : public ::testing::Test {
 protected:
  TempDir runtime;
  TempDir logs;

  std::vector<std::string> environment(
      std::map<std::string, std::optional<std::string>> changes = {}) const {
    changes.emplace("XDG_RUNTIME_DIR", runtime.path());
    changes.emplace("QT_SCALE_FACTOR", std::nullopt);
    return testing::environmentWith(changes);
  }

  std::unique_ptr<ChildProcess> startHost(const std::vector<std::string>& env) const {
    ChildStreams streams;
    streams.errFile = logs.file("host.err");
    return std::make_unique<ChildProcess>(std::vector<std::string>{ZENTRIK_TEST_HOST}, streams,
                                          env);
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
    const std::optional<int> status = host.wait(std::chrono::seconds(kWait));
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
  keepArtefact(*before, "before_move.png");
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
  keepArtefact(*after, "after_move.png");
  expectBackgroundAroundTheBlock(*after, placed);
  expectFixedAndNotMaximizable(*window, placed);
  // On the whole screen: the block went with the window; where the window was is bare.
  const QImage screen = QGuiApplication::primaryScreen()->grabWindow(0).toImage();
  keepArtefact(screen, "screen_after_move.png");
  EXPECT_EQ(screen.pixelColor(placed.x + 80, placed.y + 48), argb(palette().accent));
  EXPECT_EQ(screen.pixelColor(placed.x + 200, placed.y + 320), argb(palette().bg));
  EXPECT_NE(screen.pixelColor(created.x + 80, created.y + 48), argb(palette().accent));
  EXPECT_NE(screen.pixelColor(created.x + 200, created.y + 320), argb(palette().bg));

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
  const ProgramRun run = testing::runProgram(
      {ZENTRIK_TEST_HOST}, "",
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
