/*
 * Checks where a window is placed on a set of displays and which part of a display counts as
 * visible. The window's current rectangle only selects the display, by the largest overlap; the
 * given size is then centred across it, with two fifths of the spare height above. The second test
 * covers the rectangle that is used for a display when its position or visible size is unknown.
 */
#include "screens/window/optical_position.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zentrik {
namespace {

TEST(OpticalPositionTest, PlacesOnTheDisplayOverlappedMost) {
  // The size is given apart from the window's rectangle because the two play different parts: the
  // rectangle picks the display, the size is what gets placed on it.
  struct Case {
    std::string name;
    QSizeF size;
    QRectF window;
    std::vector<QRectF> displays;
    QPointF expected;
  };
  const QRectF full(0, 0, 1920, 1040);
  // These two share the edge at x = 1000, so a window from 800 to 1200 overlaps both by 200 pixels
  // and only their order decides.
  const QRectF left(0, 0, 1000, 1000);
  const QRectF right(1000, 0, 1000, 1000);
  // For 368 x 800 on 1920 x 1040, x is (1920 - 368) / 2 = 776 and y is (1040 - 800) * 0.4 = 96.
  // Spare room below 0 counts as 0, which keeps the top left corner of an oversized window on the
  // display.
  const std::vector<Case> cases = {
      {"one display", {368, 800}, {10, 10, 368, 800}, {full}, {776, 96}},
      {"equal overlap keeps the earlier display",
       {400, 500},
       {800, 0, 400, 500},
       {left, right},
       {300, 200}},
      {"equal overlap with the order swapped",
       {400, 500},
       {800, 0, 400, 500},
       {right, left},
       {1300, 200}},
      {"the larger overlap wins over the earlier display",
       {400, 500},
       {900, 0, 400, 500},
       {left, right},
       {1300, 200}},
      {"off every display goes to the first",
       {368, 800},
       {5000, 5000, 368, 800},
       {right, left},
       {1316, 80}},
      {"touching an edge is no overlap",
       {400, 500},
       {2000, 0, 400, 500},
       {left, right},
       {300, 200}},
      {"the display's offset is added",
       {400, 500},
       {2500, 300, 400, 500},
       {full, {1920, 200, 1280, 1000}},
       {2360, 400}},
      {"a taller window sits at the display's top",
       {368, 800},
       {10, 10, 368, 800},
       {{0, 100, 1280, 700}},
       {456, 100}},
      {"a wider window sits at the display's left",
       {1500, 500},
       {10, 10, 1500, 500},
       {{50, 0, 1280, 1000}},
       {50, 200}},
      {"half pixels stay", {367, 801}, {0, 0, 367, 801}, {{0, 0, 1920, 1040}}, {776.5, 95.6}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const QPointF at = opticalPosition(c.size, c.window, c.displays);
    EXPECT_DOUBLE_EQ(at.x(), c.expected.x());
    EXPECT_DOUBLE_EQ(at.y(), c.expected.y());
  }
}

TEST(OpticalPositionTest, AVisibleRectFallsBackToTheOriginAndTheFullSize) {
  struct Case {
    std::string name;
    DisplayInfo display;
    QRectF expected;
  };
  // The two fallbacks are independent: a missing position gives 0, 0 and a missing visible size
  // gives the full size, whichever of them the other value is.
  const std::vector<Case> cases = {
      {"both known", {QSize(1920, 1080), QPoint(0, 40), QSize(1920, 1040)}, {0, 40, 1920, 1040}},
      {"no position", {QSize(1920, 1080), std::nullopt, QSize(1920, 1040)}, {0, 0, 1920, 1040}},
      {"no visible size",
       {QSize(1920, 1080), QPoint(1920, 0), std::nullopt},
       {1920, 0, 1920, 1080}},
      {"neither", {QSize(1280, 720), std::nullopt, std::nullopt}, {0, 0, 1280, 720}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(visibleRect(c.display), c.expected);
  }
}

}  // namespace
}  // namespace zentrik
