// The overflow menu as it opens and as it is drawn: opened from its button it drops down inside
// the window, its right edge on the button's, and every label is painted whole inside its item,
// the checkable sharing item too.
#include <QMenu>
#include <QTest>
#include <QTimer>
#include <QToolButton>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <vector>

#include "event_pump.h"
#include "painted_text.h"
#include "screens/app/app_shell.h"
#include "shell_fixture.h"

namespace zentrik {
namespace {

using namespace std::chrono_literals;

struct OpenedMenu {
  QRect geometry;
  std::vector<std::pair<QString, QRect>> items;  // label, item rectangle in the menu
  std::vector<testing::PaintedText> painted;
};

// Opens the menu by clicking its button, as a user does, and reads it while it is open. The
// button's menu runs an event loop of its own until it closes, so the menu is read from a timer
// inside that loop and then closed.
std::optional<OpenedMenu> openAndRead(QToolButton& button, QMenu& menu) {
  std::optional<OpenedMenu> read;
  QTimer poll;
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  QObject::connect(&poll, &QTimer::timeout, [&] {
    if (!menu.isVisible() || menu.actions().isEmpty()) {
      if (std::chrono::steady_clock::now() > deadline) menu.close();
      return;
    }
    poll.stop();
    OpenedMenu m{menu.geometry(), {}, testing::paintedTexts(menu)};
    for (QAction* action : menu.actions())
      m.items.push_back({action->text(), menu.actionGeometry(action)});
    read = m;
    menu.close();
  });
  poll.start(10);
  QTest::mouseClick(&button, Qt::LeftButton);
  testing::pumpUntil([&] { return !menu.isVisible() && !poll.isActive(); }, 10s);
  poll.stop();
  return read;
}

TEST(OverflowMenu, OpensInsideTheWindowWithEveryLabelPaintedWholeInItsItem) {
  testing::Shell s;
  s.start();
  QToolButton* button = s.shell->overflow();
  ASSERT_NE(button, nullptr);
  const std::optional<OpenedMenu> menu = openAndRead(*button, *s.shell->menu());
  ASSERT_TRUE(menu) << "the menu did not open";

  const QRect window(s.window->mapToGlobal(QPoint(0, 0)), s.window->size());
  EXPECT_TRUE(window.contains(menu->geometry))
      << "menu at " << menu->geometry.x() << "," << menu->geometry.y() << " "
      << menu->geometry.width() << "x" << menu->geometry.height() << ", window right edge "
      << window.right();
  EXPECT_NEAR(menu->geometry.right(), button->mapToGlobal(button->rect().bottomRight()).x(), 1);
  EXPECT_GT(menu->geometry.top(), button->mapToGlobal(QPoint(0, 0)).y());

  ASSERT_EQ(menu->items.size(), 6u);
  for (const auto& [label, item] : menu->items) {
    SCOPED_TRACE(label.toStdString());
    EXPECT_EQ(item.height(), AppShell::kMenuItemHeight);
    const auto painted = std::find_if(menu->painted.begin(), menu->painted.end(),
                                      [&](auto& t) { return item.contains(t.origin.toPoint()); });
    ASSERT_NE(painted, menu->painted.end()) << "no text painted in the item";
    EXPECT_EQ(painted->text, label);
    EXPECT_GE(painted->origin.x(), item.left());
    EXPECT_LE(painted->right(), item.right() + 1);
  }
}

}  // namespace
}  // namespace zentrik
