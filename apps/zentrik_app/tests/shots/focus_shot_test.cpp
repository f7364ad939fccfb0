// The keyboard focus as drawn, on the program's own Xvfb: every Tab stop of the home screen (the
// shell's overflow button included) changes the screenshot where the stop lies, and the ring of
// a text link never lies on its glyphs. The shots are kept as artefacts.
#include <QApplication>
#include <QTest>
#include <QToolButton>
#include <QVBoxLayout>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "../screens/window/recording_window.h"
#include "channels/method_channel.h"
#include "engine_host_support.h"
#include "event_pump.h"
#include "home_harness.h"
#include "install_consent.h"
#include "manual_ticker.h"
#include "screens/app/app_shell.h"
#include "screens/consent/consent_link.h"
#include "screens/home/home_screen.h"
#include "screens/theme/tokens.h"
#include "screens/widgets/focusable.h"
#include "screens/widgets/text_control.h"
#include "screens/window/window_behaviour.h"
#include "scripted_host.h"
#include "session_app.h"
#include "shots.h"
#include "test_support.h"
#include "window_helpers.h"

namespace zentrik {
namespace {

using namespace std::chrono_literals;

// The pixels where two shots of one size differ, as a bounding box; empty when they are equal.
QRect differenceOf(const QImage& a, const QImage& b) {
  QRect box;
  for (int y = 0; y < a.height(); ++y)
    for (int x = 0; x < a.width(); ++x)
      if (a.pixel(x, y) != b.pixel(x, y)) box |= QRect(x, y, 1, 1);
  return box;
}

TEST(FocusShot, EveryTabStopOfTheHomeScreenShowsItsRing) {
  testing::TempDir data;
  acceptTerms(data.path());
  auto host = std::make_shared<testing::ScriptedHost>();
  host->previewAnswer = testing::planOf({{"mobilenet_v3", "MobileNetV3-Large"}});
  testing::SessionApp app(testing::devEnv(data.path(), std::nullopt), host);
  app.app().make<RunController>([] { return 100.0; });
  app.session();
  ChannelHub hub;
  testing::RecordingWindow recorder;
  WindowBehaviour behaviour(recorder, hub);
  behaviour.initWindow();
  testing::ManualTickers tickers;
  QWidget window;
  window.resize(368, 800);
  auto* fill = new QVBoxLayout(&window);
  fill->setContentsMargins(0, 0, 0, 0);
  auto* shell = new AppShell(app.app(), behaviour, &window, tickers.factory(), seededRandom(4));
  fill->addWidget(shell);
  ASSERT_TRUE(testing::showActive(window));
  ASSERT_TRUE(testing::pumpUntil([&] { return app.state().planned; }));
  // The animation stands still between the shots (its ticker is the test's), so once two shots
  // agree what changes is the focus alone.
  QImage rest;
  ASSERT_TRUE(testing::pumpUntil([&] {
    const QImage now = testing::shotOf(window);
    const bool same = now == rest;
    rest = now;
    return same;
  }));
  EXPECT_FALSE(testing::keepShot(rest, "focus-0-none").isEmpty());

  std::vector<QWidget*> stops;
  for (int i = 0; i < 12; ++i) {
    testing::typeKey(window, Qt::Key_Tab);
    QWidget* focus = QApplication::focusWidget();
    ASSERT_NE(focus, nullptr) << "stop " << i;
    if (!stops.empty() && focus == stops.front()) break;  // round once
    stops.push_back(focus);
    ASSERT_TRUE(shell->isAncestorOf(focus)) << focus->objectName().toStdString();
    const QRect where(focus->mapTo(&window, QPoint(0, 0)), focus->size());
    // Wait for the ring to be painted: the shot differs from the one at rest, inside the stop.
    QImage shot;
    QRect changed;
    ASSERT_TRUE(testing::pumpUntil([&] {
      shot = testing::shotOf(window);
      changed = differenceOf(rest, shot);
      return !changed.isEmpty();
    })) << focus->objectName().toStdString()
        << " shows nothing";
    const std::string name = focus->objectName().toStdString();
    EXPECT_FALSE(
        testing::keepShot(shot, QString("focus-%1-%2").arg(i + 1).arg(name.c_str())).isEmpty());
    EXPECT_TRUE(where.contains(changed)) << name << ": the shot changed outside the stop";
    // The ring: accentHi on the stop's edge.
    const QRgb accent = zk().accentHi.rgb();
    EXPECT_GT(testing::shareOf(shot, QRect(where.center().x() - 2, where.top(), 4, 1), accent, 40),
              0.5)
        << name << ": no ring on the top edge";
  }
  // The run button, "Quit Zentrik" and the menu button, in this order (no reports, no log yet).
  std::vector<std::string> names;
  for (QWidget* stop : stops) names.push_back(stop->objectName().toStdString());
  EXPECT_EQ(names, (std::vector<std::string>{"run-button", "quit", "overflow"}));
}

// A text link over the ground, alone in a window, at its own size.
struct LinkCase {
  const char* name;
  std::function<ZkFocusable*()> make;
};

TEST(FocusShot, TheRingOfATextLinkNeverCoversAGlyph) {
  const ZkTokens& t = zk();
  const LinkCase cases[] = {
      {"quiet", [] { return new QuietLink("quit", "Quit Zentrik", [] {}); }},
      {"quiet-descenders", [] { return new QuietLink("open-log", "Open log", [] {}); }},
      {"panel", [] { return new PanelLink("latest", "Latest report", [] {}); }},
      {"consent", [&] { return new ConsentLink("back", "Back", t.accentHi, [] {}); }},
      {"consent-wide",
       [&] { return new ConsentLink("read-terms", "Read the Terms of Use", t.muted, [] {}); }},
  };
  for (const LinkCase& c : cases) {
    SCOPED_TRACE(c.name);
    QWidget window;
    QPalette ground = window.palette();
    ground.setColor(QPalette::Window, t.bg);
    window.setPalette(ground);
    window.setAutoFillBackground(true);
    auto* fill = new QVBoxLayout(&window);
    fill->setContentsMargins(10, 10, 10, 10);
    ZkFocusable* link = c.make();
    fill->addWidget(link);
    ASSERT_TRUE(testing::showActive(window));
    // The window gave the link the focus on activation, without a ring; Tab shows it.
    link->clearFocus();
    const QImage plain = testing::shotOf(window);
    link->setFocus(Qt::TabFocusReason);
    ASSERT_TRUE(link->focused());
    QImage ringed;
    ASSERT_TRUE(testing::pumpUntil([&] {
      ringed = testing::shotOf(window);
      return !differenceOf(plain, ringed).isEmpty();
    })) << "no ring";
    EXPECT_FALSE(testing::keepShot(ringed, QString("focus-link-%1").arg(c.name)).isEmpty());
    // Where the ring is drawn the plain shot holds the ground: no glyph lies there.
    int covered = 0;
    for (int y = 0; y < plain.height(); ++y)
      for (int x = 0; x < plain.width(); ++x)
        if (plain.pixel(x, y) != ringed.pixel(x, y) &&
            !testing::near(plain.pixel(x, y), t.bg.rgb(), 2))
          ++covered;
    EXPECT_EQ(covered, 0) << "the ring lies on " << covered << " pixels of ink";
    // The text has ink (the check above is not empty-handed).
    EXPECT_GT(testing::colourCount(plain), 3);
  }
}

}  // namespace
}  // namespace zentrik
