// The road as a user meets it: the real zentrik started on the test's own Xvfb over a fresh data
// folder and the build's small pack, driven only from outside with xdotool (focus, then keys):
// the consent screen, Accept, the home screen, a quick CPU run through the real worker and ONNX
// Runtime with the title climbing, the settled score, the report written but not opened, and
// Ctrl+Q. Each stage's window is captured from the X server, kept as an artefact and checked.
#include <signal.h>
#include <sys/stat.h>

#include <QGuiApplication>
#include <QImage>
#include <QPixmap>
#include <QScreen>
#include <QVBoxLayout>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/atomic_write.h"
#include "json/json_parse.h"
#include "screens/consent/consent_screen.h"
#include "screens/theme/tokens.h"
#include "shots.h"
#include "state/host/app_container.h"
#include "test_support.h"
#include "x_session.h"

namespace zentrik {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::blockAt;
using testing::ChildProcess;
using testing::ChildStreams;
using testing::keys;
using testing::numberAfter;
using testing::pollFor;
using testing::ProgramRun;
using testing::TempDir;
using testing::titleOf;
using testing::windowOf;
using testing::xdotool;

// How long the quick run may take at most; it ends in seconds.
constexpr auto kRunWait = 240s;

// Every path below `root` (at most 100000), relative to it, leaving out the folders `skip`
// names (relative too) and what lies below them.
std::set<std::string> treeOf(const std::string& root, const std::vector<std::string>& skip) {
  std::set<std::string> paths;
  std::error_code error;
  fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, error);
  for (; !error && it != fs::recursive_directory_iterator() && paths.size() < 100000;
       it.increment(error)) {
    const std::string relative = fs::relative(it->path(), root).string();
    const bool skipped = std::any_of(skip.begin(), skip.end(), [&](const std::string& s) {
      return relative == s || relative.rfind(s + "/", 0) == 0;
    });
    if (skipped) {
      if (it->is_directory()) it.disable_recursion_pending();
      continue;
    }
    paths.insert(relative);
  }
  return paths;
}

std::vector<std::string> added(const std::set<std::string>& before,
                               const std::set<std::string>& after) {
  std::vector<std::string> news;
  std::set_difference(after.begin(), after.end(), before.begin(), before.end(),
                      std::back_inserter(news));
  return news;
}

// The processes whose parent is `pid`, from /proc.
std::set<int> childrenOf(int pid) {
  std::set<int> children;
  std::error_code error;
  for (fs::directory_iterator it("/proc", error), end; !error && it != end; it.increment(error)) {
    const std::string name = it->path().filename();
    if (name.empty() || !std::all_of(name.begin(), name.end(), ::isdigit)) continue;
    std::ifstream stat(it->path() / "stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    // pid (comm) state ppid …: the command may hold blanks and parentheses, so read after the
    // last ')'.
    const auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 1));
    std::string state;
    int parent = 0;
    rest >> state >> parent;
    if (parent == pid) children.insert(std::stoi(name));
  }
  return children;
}

std::string commandOf(int pid) {
  std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
  std::string name;
  std::getline(comm, name);
  return name;
}

bool alive(int pid) {
  return ::kill(pid, 0) == 0;
}

// The bounding box of the pixels within `tolerance` of `colour`; empty when there are none.
QRect boxOf(const QImage& image, QRgb colour, int tolerance = 2) {
  QRect box;
  for (int y = 0; y < image.height(); ++y)
    for (int x = 0; x < image.width(); ++x)
      if (testing::near(image.pixel(x, y), colour, tolerance)) box |= QRect(x, y, 1, 1);
  return box;
}

// Along row `y`, the runs of pixels that are not `ground`, as (first, last) columns.
std::vector<std::pair<int, int>> runsAlong(const QImage& image, int y, QRgb ground) {
  std::vector<std::pair<int, int>> runs;
  int start = -1;
  for (int x = 0; x <= image.width(); ++x) {
    const bool off = x < image.width() && !testing::near(image.pixel(x, y), ground, 2);
    if (off && start < 0) start = x;
    if (!off && start >= 0) {
      runs.emplace_back(start, x - 1);
      start = -1;
    }
  }
  return runs;
}

int countOf(const QImage& image, const QRect& area, QRgb colour, int tolerance = 2) {
  const QRect inside = area.intersected(image.rect());
  return static_cast<int>(
      testing::shareOf(image, inside, colour, tolerance) * inside.width() * inside.height() + 0.5);
}

class RoadTest : public ::testing::Test {
 protected:
  RoadTest() {
    fs::create_directories(runtime());
    ::chmod(runtime().c_str(), 0700);
    fs::create_directories(fakeBin());
    // The desktop's opener, first on PATH: it only notes that it ran.
    const std::string opener = fakeBin() + "/xdg-open";
    testing::writeBytes(opener, "#!/bin/sh\necho \"$@\" >> '" + root.file("xdg-open.ran") + "'\n");
    ::chmod(opener.c_str(), 0755);
  }

  // Absolute, as the runtime folder must be and as the program prints its data folder.
  std::string data() const { return fs::absolute(root.file("data")).string(); }
  std::string runtime() const { return fs::absolute(root.file("run")).string(); }
  std::string fakeBin() const { return fs::absolute(root.file("bin")).string(); }

  std::vector<std::string> environment() const {
    const char* path = std::getenv("PATH");
    return testing::environmentWith({
        {"ZENTRIK_DATA", data()},
        {"ZENTRIK_NO_BROWSER", "1"},
        {"ZENTRIK_QUICK", "1"},
        {"ZENTRIK_SECONDS", "0.2"},
        {"ZENTRIK_BACKENDS", "onnxruntime"},
        {"ZENTRIK_WORKLOADS", std::nullopt},
        {"ZENTRIK_WORKER", std::nullopt},
        {"XDG_RUNTIME_DIR", runtime()},
        {"PATH", fakeBin() + ":" + (path ? path : "/usr/bin:/bin")},
        {"QT_SCALE_FACTOR", std::nullopt},
    });
  }

  // The window as the X server shows it now, at its size.
  static QImage capture(std::uint32_t window) {
    return QGuiApplication::primaryScreen()->grabWindow(window).toImage().convertToFormat(
        QImage::Format_RGB32);
  }

  // A capture once `ready` holds for it (the window has painted what the stage shows).
  static std::optional<QImage> captureWhen(std::uint32_t window,
                                           const std::function<bool(const QImage&)>& ready) {
    return pollFor<QImage>(20s, [&]() -> std::optional<QImage> {
      QImage image = capture(window);
      if (image.isNull() || !ready(image)) return std::nullopt;
      return image;
    });
  }

  // Not one colour, and `bg` in the side padding, from top to bottom.
  static void expectOnBackground(const QImage& image, int padding, const char* stage) {
    SCOPED_TRACE(stage);
    EXPECT_GT(testing::colourCount(image), 20);
    const QRgb bg = zk().bg.rgb();
    EXPECT_GT(testing::shareOf(image, QRect(0, 0, padding - 4, image.height()), bg, 0), 0.999);
    EXPECT_GT(
        testing::shareOf(
            image, QRect(image.width() - padding + 4, 60, padding - 4, image.height() - 60), bg, 0),
        0.999);
  }

  TempDir root;
};

TEST_F(RoadTest, ConsentThenAQuickRunToItsSettledScoreThenQuit) {
  // -- The consent screen, laid out as the application lays it out.
  const TempDir mirrorFolder;
  AppContainer mirrorApp(
      std::make_shared<const AppEnv>(AppEnv{mirrorFolder.path(), std::nullopt, std::nullopt,
                                            BuildConfig(BuildEnv::dev, "", {})}),
      nullptr, nullptr);
  QWidget mirror;
  mirror.setAttribute(Qt::WA_DontShowOnScreen);
  mirror.resize(368, 800);
  auto* fill = new QVBoxLayout(&mirror);
  fill->setContentsMargins(0, 0, 0, 0);
  auto* consentMirror = new ConsentScreen(mirrorApp, [] {});
  fill->addWidget(consentMirror);
  mirror.show();
  QCoreApplication::processEvents();
  const QWidget* acceptMirror = consentMirror->findChild<QWidget*>("consent-accept");
  const QRect accept(acceptMirror->mapTo(&mirror, QPoint(0, 0)), acceptMirror->size());

  const char* home = std::getenv("HOME");
  const char* tmp = std::getenv("TMPDIR");
  ASSERT_TRUE(home && tmp);
  const std::string ourRoot = fs::relative(fs::absolute(root.path()), fs::absolute(tmp)).string();
  const std::vector<std::string> homeSkip = {".cache/fontconfig", ourRoot};
  const std::vector<std::string> tmpSkip = {ourRoot};
  const std::set<std::string> homeBefore = treeOf(home, homeSkip);
  const std::set<std::string> tmpBefore = treeOf(tmp, tmpSkip);

  const std::string outFile = root.file("zentrik.out");
  const ZkTokens& t = zk();
  ChildProcess app({ZENTRIK_PROGRAM},
                   ChildStreams{.outFile = outFile, .errFile = root.file("zentrik.err")},
                   environment());
  ASSERT_TRUE(app.started());
  const auto window = windowOf(app);
  ASSERT_TRUE(window) << "no window";

  // On a loaded machine the first frames at the window's final size can still carry the scroll
  // bar of an earlier, shorter layout: the stage counts once its side padding is plain ground.
  const auto consent = captureWhen(*window, [&](const QImage& image) {
    return image.size() == QSize(368, 800) && countOf(image, accept, t.accentHi.rgb(), 24) > 10 &&
           testing::shareOf(image, QRect(image.width() - 20, 60, 20, image.height() - 60),
                            t.bg.rgb(), 0) > 0.999;
  });
  ASSERT_TRUE(consent) << "no consent screen";
  EXPECT_FALSE(testing::keepShot(*consent, "road-1-consent").isEmpty());
  expectOnBackground(*consent, 24, "consent");
  // The Accept link's ink in accentHi where the layout puts it, and nowhere else.
  const QRect accentInk = boxOf(*consent, t.accentHi.rgb(), 24);
  EXPECT_TRUE(accept.contains(accentInk))
      << "accent ink at " << accentInk.x() << "," << accentInk.y() << " outside the Accept link";
  EXPECT_EQ(titleOf(*window), "Zentrik");

  // -- Tab to Accept, Enter: the home screen, and the terms in the settings.
  keys(*window, {"Tab", "Tab", "Tab", "Return"});
  ASSERT_TRUE(pollFor<bool>(20s, [&]() -> std::optional<bool> {
    std::error_code error;
    if (!fs::exists(data() + "/settings.json", error)) return std::nullopt;
    const std::optional<Json> settings = tryDecodeJson(readFile(data() + "/settings.json"));
    if (!settings || settings->value("terms_accepted", "") != "2026-11-04") return std::nullopt;
    return true;
  })) << "the terms were not recorded";
  // The run button: a face of buttonIdle the layout's width wide, 48 high, at the side padding;
  // the status card in `surface` the same width above it; between them the role chips.
  const auto faceOf = [&](const QImage& image) {
    return blockAt(image, {44, 70, 290, 324}, t.buttonIdle.rgb());
  };
  // Once the plan has arrived: the live chart's rows show their bar tracks in `surface`.
  const auto planned = [&](const QImage& image) {
    const QRect rows = faceOf(image);
    if (rows.height() < 40) return false;
    for (int y = 300; y < rows.top() - 40; ++y)
      if (countOf(image, QRect(120, y, 220, 1), t.surface.rgb(), 1) > 180) return true;
    return false;
  };
  // The stage counts once the screen has settled for the plan: the window at its planned size
  // (two captures of one size), the side paddings plain ground (no scroll bar of an earlier,
  // shorter layout) and the blocks down to the status card drawn alike in both.
  std::optional<QImage> before;
  const auto idle = captureWhen(*window, [&](const QImage& image) {
    const std::optional<QImage> last = std::exchange(before, image);
    if (!planned(image) || !last || last->size() != image.size()) return false;
    const QRect card = blockAt(image, {32, 184, 336}, t.surface.rgb());
    const QRgb bg = t.bg.rgb();
    return card.height() > 30 &&
           last->copy(0, 0, image.width(), card.bottom()) ==
               image.copy(0, 0, image.width(), card.bottom()) &&
           testing::shareOf(image, QRect(0, 0, 24, image.height()), bg, 0) > 0.999 &&
           testing::shareOf(image, QRect(image.width() - 24, 60, 24, image.height() - 60), bg, 0) >
               0.999;
  });
  ASSERT_TRUE(idle) << "no run button";
  EXPECT_FALSE(testing::keepShot(*idle, "road-2-home").isEmpty());
  expectOnBackground(*idle, 28, "home");
  const QRect faceRows = faceOf(*idle);
  const std::vector<std::pair<int, int>> faceRun =
      runsAlong(*idle, faceRows.center().y(), t.bg.rgb());
  ASSERT_EQ(faceRun.size(), 1u) << "the face's row holds the face alone";
  const QRect face(QPoint(faceRun[0].first, faceRows.top()),
                   QPoint(faceRun[0].second, faceRows.bottom()));
  EXPECT_EQ(face.left(), 28);
  EXPECT_EQ(face.width(), 312);
  EXPECT_NEAR(face.height(), 48, 4);
  const QRect card = blockAt(*idle, {32, 184, 336}, t.surface.rgb());
  ASSERT_GT(card.height(), 30) << "no status card";
  EXPECT_LT(card.bottom(), face.top());
  // The chips on one row below the card, together the layout's width, the first (the CPU's)
  // filled with `surface`, with gaps between them.
  const QRect cpuChip = blockAt(idle->copy(0, card.bottom() + 1, 368, 80), {60}, t.surface.rgb());
  ASSERT_GT(cpuChip.height(), 10) << "no chips below the card";
  const int chipRow = card.bottom() + 1 + cpuChip.center().y();
  const std::vector<std::pair<int, int>> chips = runsAlong(*idle, chipRow, t.bg.rgb());
  ASSERT_GE(chips.size(), 2u) << "row " << chipRow;
  EXPECT_NEAR(chips.front().first, 28, 3);
  EXPECT_TRUE(testing::near(idle->pixel(chips.front().first + 20, chipRow), t.surface.rgb(), 1))
      << "the CPU chip is filled";
  EXPECT_GT(chips[1].first - chips.front().second, 6) << "a gap between the chips";
  EXPECT_NEAR(chips.back().second, 339, 3);
  // The live chart lies between the chips and the run button.
  const QRect chart(28, chipRow, 312, face.top() - chipRow);

  // -- Enter runs a quick CPU run: the title climbs, and the live chart moves.
  keys(*window, {"Return"});
  std::vector<int> percents;
  std::optional<QImage> early;
  int earlyPercent = 0;
  std::optional<QImage> later;
  std::set<int> workers;
  std::string final;
  const auto deadline = std::chrono::steady_clock::now() + kRunWait;
  while (std::chrono::steady_clock::now() < deadline) {
    for (int child : childrenOf(app.pid()))
      if (commandOf(child).rfind("zentrik-worker", 0) == 0) workers.insert(child);
    const std::string title = titleOf(*window);
    if (title.size() > 1 && title.back() == '%') {
      const auto percent = numberAfter(title, "Zentrik — ");
      if (percent && (percents.empty() || percents.back() != *percent)) {
        percents.push_back(static_cast<int>(*percent));
        if (!early && *percent > 0) {
          early = capture(*window);
          earlyPercent = static_cast<int>(*percent);
        } else if (early && !later && *percent >= earlyPercent + 10) {
          later = capture(*window);
        }
      }
    } else if (title.size() > 5 && title.ends_with(" TOPS")) {
      final = title;
      break;
    }
    std::this_thread::sleep_for(25ms);
  }
  ASSERT_FALSE(final.empty()) << "the run did not end; last title " << titleOf(*window);
  ASSERT_GE(percents.size(), 2u) << "the title never climbed";
  EXPECT_TRUE(std::is_sorted(percents.begin(), percents.end()));
  EXPECT_LE(percents.back(), 100);
  EXPECT_FALSE(workers.empty()) << "no measuring worker ran";
  // "Zentrik — <score with one decimal> TOPS".
  const std::string score = final.substr(std::string("Zentrik — ").size(),
                                         final.size() - std::string("Zentrik — ").size() - 5);
  ASSERT_TRUE(final.rfind("Zentrik — ", 0) == 0) << final;
  ASSERT_GE(score.size(), 3u) << final;
  EXPECT_EQ(score[score.size() - 2], '.') << final;
  EXPECT_TRUE(std::all_of(score.begin(), score.end(), [](char c) {
    return std::isdigit(c) || c == '.';
  })) << final;

  ASSERT_TRUE(early && later) << "no two captures during the run";
  EXPECT_FALSE(testing::keepShot(*early, "road-3-running-early").isEmpty());
  EXPECT_FALSE(testing::keepShot(*later, "road-4-running-later").isEmpty());
  // The live chart's bars are in the CPU fill; between the two captures they changed.
  const QRgb cpuFill = ZkTokens::unitFill("cpu").rgb();
  const QRect bars = boxOf(later->copy(chart), cpuFill, 2).translated(chart.topLeft());
  ASSERT_FALSE(bars.isEmpty()) << "no CPU bars in the live chart";
  EXPECT_GE(bars.left(), 28);
  EXPECT_LE(bars.right(), 340);
  int changed = 0;
  for (int y = bars.top(); y <= bars.bottom(); ++y)
    for (int x = bars.left(); x <= bars.right(); ++x)
      changed += early->pixel(x, y) != later->pixel(x, y);
  EXPECT_GT(changed, 20) << "the live chart did not move";

  // -- After the count-up the settled score shows; the result and its report are written.
  std::this_thread::sleep_for(2s);
  std::optional<QImage> previous;
  const auto steady = captureWhen(*window, [&](const QImage& image) {
    // The blocks above the live chart (the card's texts, the chips) no longer change; the
    // particles below go on drifting.
    const QImage top = image.copy(0, 0, image.width(), chipRow);
    const bool same = previous && *previous == top;
    previous = top;
    return same;
  });
  ASSERT_TRUE(steady) << "the window never settled";
  const QImage settled = *steady;
  EXPECT_FALSE(testing::keepShot(settled, "road-5-settled").isEmpty());
  expectOnBackground(settled, 28, "settled");
  EXPECT_GT(countOf(settled, chart, cpuFill, 2), 200) << "no CPU bars";
  // The status card holds the settled score where it said "Idle" before the run.
  EXPECT_NE(settled.copy(card), idle->copy(card)) << "the card still shows the idle texts";
  // The run button idle again (lower down: the trend strip has its first column now).
  EXPECT_NEAR(faceOf(settled).height(), 48, 4) << "the run button is idle again";

  const std::vector<std::string> results = [&] {
    std::vector<std::string> found;
    std::error_code error;
    for (fs::directory_iterator it(data() + "/results", error), end; !error && it != end;
         it.increment(error))
      found.push_back(it->path().string());
    return found;
  }();
  EXPECT_EQ(results.size(), 1u);
  std::vector<std::string> pages;
  for (const auto& entry : fs::directory_iterator(data() + "/reports"))
    pages.push_back(entry.path().string());
  ASSERT_EQ(pages.size(), 1u);
  EXPECT_TRUE(fs::is_regular_file(data() + "/latest_report.html"));

  // -- Ctrl+Q: the window fades, the process ends with 0, no worker is left.
  keys(*window, {"ctrl+q"});
  const std::optional<int> status = app.wait(60s);
  ASSERT_TRUE(status);
  EXPECT_EQ(testing::exitCodeOf(*status), 0);
  for (int worker : workers) EXPECT_FALSE(alive(worker)) << "worker " << worker << " is left";

  const std::string out = readFile(outFile);
  EXPECT_NE(out.find("Zentrik linux: data " + data() + "; pack "), std::string::npos) << out;
  EXPECT_NE(out.find("Zentrik report: " + pages[0] + " (not opened)\n"), std::string::npos) << out;
  EXPECT_FALSE(fs::exists(root.file("xdg-open.ran"))) << "the desktop's opener ran";

  // Nothing new under the home and the temporary folder but fontconfig's cache.
  EXPECT_EQ(added(homeBefore, treeOf(home, homeSkip)), std::vector<std::string>{});
  EXPECT_EQ(added(tmpBefore, treeOf(tmp, tmpSkip)), std::vector<std::string>{});
}

}  // namespace
}  // namespace zentrik
