// Screenshots of the panels as a user meets them: over the real home screen of the root shell at
// the window's own width on the program's Xvfb, each opened from the shell. A card is as wide
// as its panel allows and never wider than the window (the 420 and 460 pixel panels are capped),
// the home screen shows dimmed around it, and every line the card paints ends inside it.
#include <QApplication>
#include <QTest>

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "event_pump.h"
#include "json/settings.h"
#include "painted_text.h"
#include "run/history.h"
#include "screens/app/app_shell.h"
#include "screens/consent/consent_link.h"
#include "screens/panels/about_panel.h"
#include "screens/panels/show_panel.h"
#include "screens/theme/tokens.h"
#include "shell_fixture.h"
#include "shots.h"
#include "window_helpers.h"

namespace zentrik {
namespace {

using namespace std::chrono_literals;

struct Case {
  const char* name;
  // Opens the panel from the shell as a user would.
  std::function<void(testing::Shell&)> open;
  int maxWidth;
};

TEST(PanelsOverHome, EachPanelAtTheWindowsWidthOverTheDimmedHomeScreen) {
  const Case cases[] = {
      {"about_over_home", [](testing::Shell& s) { s.shell->select("about"); }, 340},
      {"settings_over_home", [](testing::Shell& s) { s.shell->select("settings"); }, 340},
      {"reports_over_home", [](testing::Shell& s) { s.shell->select("report"); }, 460},
      {"terms_over_home",
       [](testing::Shell& s) {
         s.shell->select("about");
         ASSERT_TRUE(testing::pumpUntil([&] { return s.layer().top() != nullptr; }));
         showLegal(s.layer().top()->page(), "TERMS OF USE", "The terms of use.");
       },
       420},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::Shell s;
    // One saved run, so the reports panel has a row and the menu offers it.
    appendHistory(Json{{"id", "aaaaaaaa-1"},
                       {"created", "2026-03-01T10:00:00+0000"},
                       {"score", 1.5},
                       {"score_role", "cpu"},
                       {"score_precision", "fp32"},
                       {"score_version", "3.3"}},
                  s.data.path());
    s.start();
    ASSERT_TRUE(testing::pumpUntil([&] { return s.shell->home() != nullptr; }));
    testing::pumpFor(100ms);
    const QImage before = testing::shotOf(*s.window);
    c.open(s);
    PanelRoute* route = nullptr;
    ASSERT_TRUE(testing::pumpUntil(
        [&] {
          route = s.layer().top();
          return route != nullptr && route->graphicsEffect() == nullptr &&
                 (c.maxWidth != 420 || s.layer().routes().size() == 2);
        },
        10s));
    testing::pumpFor(50ms);
    const QImage shot = testing::shotOf(*s.window);
    ASSERT_FALSE(testing::keepShot(shot, c.name).isEmpty());

    QWidget* card = route->page();
    const QRect inWindow(card->mapTo(s.window.get(), QPoint(0, 0)), card->size());
    EXPECT_EQ(inWindow.width(), std::min(c.maxWidth, s.window->width()));
    EXPECT_TRUE(s.window->rect().contains(inWindow));
    // Around the card the home screen shows through the barrier, darker than it was.
    const QRect corner(4, s.window->height() - 12, 8, 8);
    EXPECT_LT(qGray(before.pixel(corner.center())) + qGray(shot.pixel(corner.center())), 255 * 2);
    EXPECT_LE(qGray(shot.pixel(corner.center())), qGray(before.pixel(corner.center())));
    for (const testing::PaintedText& line : testing::paintedTexts(*card)) {
      SCOPED_TRACE(line.text.toStdString());
      EXPECT_GE(line.origin.x(), -0.5);
      EXPECT_LE(line.right(), card->width() + 0.5);
    }
  }
}

}  // namespace
}  // namespace zentrik
