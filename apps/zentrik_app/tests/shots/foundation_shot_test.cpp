// Screenshots on the program's own Xvfb: a panel with its controls and a focus ring, and one
// line of text per style. Each is kept as an artefact and checked for the colours the layout
// puts where.
#include <QApplication>
#include <QHBoxLayout>
#include <QTest>
#include <QVBoxLayout>

#include <gtest/gtest.h>

#include "event_pump.h"
#include "manual_ticker.h"
#include "screens/motion/motion.h"
#include "screens/motion/motion_scope.h"
#include "screens/panels/show_panel.h"
#include "screens/panels/zk_panel.h"
#include "screens/theme/text_fit.h"
#include "screens/theme/tokens.h"
#include "screens/theme/type.h"
#include "screens/widgets/panel_button.h"
#include "screens/widgets/text_control.h"
#include "screens/widgets/zk_text.h"
#include "shots.h"
#include "window_helpers.h"

namespace zentrik {
namespace {

using namespace std::chrono_literals;

// The widget comes back without a parent, so whatever lays it out must take it over. Only the
// height is fixed; the width is left to the layout.
QWidget* spacer(int height) {
  auto* space = new QWidget;
  space->setFixedHeight(height);
  return space;
}

// The main window as the application shows it: 368 × 800 on `bg`.
class ShotTest : public ::testing::Test {
 protected:
  // The ticker factory and the fixed seed keep the animation reproducible: time moves only through
  // `tickers`, and the random numbers are the same on each run.
  ShotTest() : motion(tickers.factory(), zentrik::palette(), 34, seededRandom(5)) {
    buildTheme(*qApp);
    window.setFixedSize(368, 800);
    window.setAutoFillBackground(true);
    new MotionScope(&window, motion);
  }

  // Being exposed is not enough: Qt reports a focus widget only for an active window, so the Tab
  // steps need both waits. False means that one of them timed out.
  bool show() {
    window.show();
    window.activateWindow();
    return QTest::qWaitForWindowExposed(&window) && QTest::qWaitForWindowActive(&window);
  }

  // `w` must be a descendant of `window`, as mapTo requires. The tests use the result directly as
  // pixel positions in a shot, which holds at a scale factor of 1.
  QRect inWindow(const QWidget* w) const {
    return QRect(w->mapTo(&window, QPoint(0, 0)), w->size());
  }

  // The order of these members matters: `motion` is built from `tickers`, and the scope inside
  // `window` refers to `motion`. Destruction runs in reverse, so the window and its children go
  // first.
  testing::ManualTickers tickers;
  Motion motion;
  QWidget window;
};

TEST_F(ShotTest, APanelWithItsButtonLinksAndAFocusRing) {
  ASSERT_TRUE(show()) << "the window did not appear on the Xvfb display";
  const ZkTokens& t = zk();
  // Both stay null until showPanel has run the builder below, which fills them through its
  // by-reference capture.
  QuietLink* later = nullptr;
  PanelButton* button = nullptr;
  PanelRoute* route = showPanel(
      &window,
      [&] {
        auto* links = new QWidget;
        auto* row = new QHBoxLayout(links);
        row->setContentsMargins(0, 0, 0, 0);
        row->setSpacing(18);
        row->addStretch();
        later = new QuietLink("download-later", "Later", [] {});
        row->addWidget(later);
        row->addWidget(new QuietLink("download-stop", "Stop", [] {}));
        row->addStretch();
        button = new PanelButton("download-start", "Download", [] {});
        return new ZkPanel(
            {}, {new ZkText("download-title", ZkType::overline(), t.dim, tracked("DOWNLOAD")),
                 spacer(10),
                 new ZkText("download-body", ZkType::quiet(), t.muted,
                            "Zentrik needs 2 files (38.2 MB)."),
                 spacer(18), button, spacer(12), links});
      },
      &motion, false);
  // As long as the route carries a graphics effect its colours may be blended, which would upset
  // the colour comparisons below.
  ASSERT_TRUE(testing::pumpUntil([&] { return route->graphicsEffect() == nullptr; }, 5s));
  // Real Tab keys are used because the ring belongs to keyboard focus. The second must land on
  // `later`; the assertions stop the test if the focus order differs, since the ring would then be
  // sought on the wrong widget.
  testing::typeKey(window, Qt::Key_Tab);
  testing::typeKey(window, Qt::Key_Tab);
  ASSERT_EQ(QApplication::focusWidget(), later);
  ASSERT_TRUE(later->focused());
  testing::pumpFor(50ms);

  const QImage shot = testing::shotOf(window);
  ASSERT_FALSE(testing::keepShot(shot, "panel").isEmpty());
  EXPECT_GT(testing::colourCount(shot), 20);

  // The barrier dims the window: bg under half-transparent black.
  const QRgb dimmed = qRgb(qRed(t.bg.rgb()) / 2, qGreen(t.bg.rgb()) / 2, qBlue(t.bg.rgb()) / 2);
  // Halving rounds down, so a channel of 15 gives 7 where blending may give 8; the tolerance of 1
  // covers that. The square spans x 4 to 43, past the card's left edge at 14, so it relies on the
  // card starting lower down.
  EXPECT_GT(testing::shareOf(shot, QRect(4, 4, 40, 40), dimmed, 1), 0.95);
  // The card: bg inside its padding, its border in `line` on its left edge, centred.
  const QRect card = inWindow(route->page());
  EXPECT_EQ(card.width(), 340);
  // Centred in the window: (368 - 340) / 2 = 14.
  EXPECT_EQ(card.left(), 14);
  // The sample covers x 17 to 32, past the border and short of the content.
  EXPECT_GT(
      testing::shareOf(shot, QRect(card.left() + 3, card.center().y() - 10, 16, 20), t.bg.rgb()),
      0.95);
  EXPECT_GT(
      testing::shareOf(shot, QRect(card.left(), card.center().y() - 10, 1, 20), t.line.rgb(), 3),
      0.9);
  // The button's face, left of its label, in buttonIdle.
  const QRect face = inWindow(button);
  EXPECT_EQ(face.width(), 340 - 48);
  // The strip ends 20 pixels into a face 292 wide, well before a short centred label begins.
  EXPECT_GT(
      testing::shareOf(shot, QRect(face.left() + 6, face.top() + 10, 14, 28), t.buttonIdle.rgb()),
      0.95);
  // The focus ring along the top of the focused link, in accentHi.
  const QRect ring = inWindow(later);
  // Five pixels are left out at each end to keep clear of the ring's corners.
  EXPECT_GT(testing::shareOf(shot, QRect(ring.left() + 5, ring.top(), ring.width() - 10, 1),
                             t.accentHi.rgb(), 12),
            0.8);
  // The other link has none.
  const QRect other = inWindow(route->findChild<QuietLink*>("download-stop"));
  // Measured with the same strip and tolerance as the focused link, so the two results differ by
  // the ring alone.
  EXPECT_LT(testing::shareOf(shot, QRect(other.left() + 5, other.top(), other.width() - 10, 1),
                             t.accentHi.rgb(), 12),
            0.1);
}

TEST_F(ShotTest, OneLineOfTextPerStyle) {
  const ZkTokens& t = zk();
  struct Line {
    const char* name;
    const QFont& font;
    QColor color;
  };
  const Line lines[] = {
      {"tiny", ZkType::tiny(), t.text},        {"num", ZkType::num(), t.muted},
      {"axis", ZkType::axis(), t.dim},         {"overline", ZkType::overline(), t.dim},
      {"tagline", ZkType::tagline(), t.dim},   {"quiet", ZkType::quiet(), t.muted},
      {"chip", ZkType::chip(), t.accentHi},    {"value", ZkType::value(), t.text},
      {"button", ZkType::button(), Qt::white},
  };
  auto* column = new QVBoxLayout(&window);
  // The left margin of 28 keeps the text out of the 20-pixel strip that is later checked for bare
  // ground.
  column->setContentsMargins(28, 20, 28, 20);
  column->setSpacing(8);
  std::vector<ZkText*> texts;
  for (const Line& line : lines) {
    // `texts` runs parallel to `lines`, index for index, and owns nothing: adding a widget to the
    // layout hands it to `window`.
    texts.push_back(new ZkText(line.name, line.font, line.color,
                               QString("%1  12.34 TOPS  Zentrik").arg(line.name)));
    column->addWidget(texts.back());
  }
  // Takes up the spare height of the 800-pixel window, so that each line keeps its own height for
  // the check below.
  column->addStretch();
  ASSERT_TRUE(show()) << "the window did not appear on the Xvfb display";
  testing::pumpFor(50ms);

  const QImage shot = testing::shotOf(window);
  ASSERT_FALSE(testing::keepShot(shot, "type").isEmpty());
  EXPECT_GT(testing::colourCount(shot), 20);
  EXPECT_GT(testing::shareOf(shot, QRect(0, 0, 20, 800), t.bg.rgb()), 0.99);
  for (std::size_t i = 0; i < texts.size(); ++i) {
    const QRect box = inWindow(texts[i]);
    // Widget heights are whole pixels, so a line height of 16.2 would have to give 17.
    EXPECT_EQ(box.height(), std::ceil(ZkType::lineHeight(lines[i].font))) << lines[i].name;
    const QRgb ink = testing::inkOf(shot, box, t.bg.rgb());
    // Glyphs of 9 pixels seldom cover a pixel whole.
    const int tolerance = lines[i].font.pixelSize() < 10 ? 24 : 6;
    EXPECT_TRUE(testing::near(ink, lines[i].color.rgb(), tolerance))
        << lines[i].name << std::hex << " ink " << ink << " want " << lines[i].color.rgb();
  }
}

}  // namespace
}  // namespace zentrik
