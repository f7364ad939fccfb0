// Tokens, type, layout values and text helpers of the screens, offscreen with the real fonts.
#include <QApplication>
#include <QFontInfo>
#include <QStyle>

#include <cmath>
#include <limits>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "event_pump.h"
#include "screens/panels/show_panel.h"
#include "screens/panels/zk_panel.h"
#include "screens/theme/layout.h"
#include "screens/theme/text_fit.h"
#include "screens/theme/text_layout_cache.h"
#include "screens/theme/tokens.h"
#include "screens/theme/type.h"
#include "screens/widgets/measure_size.h"

namespace zentrik {
namespace {

using namespace std::chrono_literals;

// One blank goes between neighbouring characters. A blank in the text is a character too and gets
// one on either side, which makes three.
TEST(Tracked, SpacesCharactersAndTriplesBlanks) {
  struct Case {
    QString in;
    QString out;
  };
  const Case cases[] = {
      {"LIVE TOPS", "L I V E   T O P S"},
      {"", ""},
      {"A", "A"},
      // A character outside the basic plane is one character, never split by a blank.
      {QString("a") + QString::fromUcs4(U"\U0001F600"),
       QString("a ") + QString::fromUcs4(U"\U0001F600")},
  };
  for (const Case& c : cases) EXPECT_EQ(tracked(c.in), c.out) << c.in.toStdString();
  // Nine characters and the eight blanks between them.
  EXPECT_EQ(tracked("LIVE TOPS").size(), 17);
}

TEST(LerpColor, BlendsOpaqueAndClampsT) {
  struct Case {
    Argb a, b;
    double t;
    Argb out;
  };
  // Every comparison with a NaN is false, so a clamp could let it through. The blend must treat it
  // as 0 and give the first colour.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const Case cases[] = {
      {0xFF000000, 0xFFFFFFFF, 0.5, 0xFF808080},  // 127.5 rounds away from zero
      {0xFF102030, 0xFF405060, 1.5, 0xFF405060},
      {0xFF102030, 0xFF405060, -1, 0xFF102030},
      {0x80FF0000, 0x800000FF, 0, 0xFFFF0000},  // half-transparent in, opaque out
      {0x00000000, 0x00FFFFFF, 1, 0xFFFFFFFF},
      {0xFF000000, 0xFF0A0A0A, 0.25, 0xFF030303},  // 2.5 rounds up
      {0xFF102030, 0xFF405060, nan, 0xFF102030},
  };
  for (const Case& c : cases)
    EXPECT_EQ(lerpColor(c.a, c.b, c.t), c.out) << std::hex << c.a << " " << c.b << " " << c.t;
}

// The curve is 1 - (1 - t)^3: 0.5 gives 1 - 0.125 = 0.875. Outside 0 to 1 it stays at the nearer
// end.
TEST(EaseOutCubic, ClampsAndEases) {
  const std::pair<double, double> cases[] = {{0.5, 0.875}, {-1, 0}, {0, 0},
                                             {1, 1},       {2, 1},  {0.25, 1 - 0.75 * 0.75 * 0.75}};
  for (const auto& [t, out] : cases) EXPECT_DOUBLE_EQ(easeOutCubic(t), out) << t;
}

TEST(Tokens, UnitColoursAndFillsWithFallbacks) {
  struct Case {
    std::optional<std::string_view> kind;
    QRgb color, fill;
  };
  // "gpu" and "dgpu" share their colours. An unknown kind, an empty one and none at all end in the
  // same fallback pair, so a new kind of unit still gets drawn.
  const Case cases[] = {
      {"npu", 0xFF69F0AE, 0xFF1FA05A},  {"cpu", 0xFF4FC3F7, 0xFF1D6AAE},
      {"gpu", 0xFFB388FF, 0xFFB473DE},  {"dgpu", 0xFFB388FF, 0xFFB473DE},
      {"igpu", 0xFFFFB74D, 0xFFD47A1E}, {"tpu", 0xFF3E7A4E, 0xFF9A9AA3},
      {"", 0xFF3E7A4E, 0xFF9A9AA3},     {std::nullopt, 0xFF3E7A4E, 0xFF9A9AA3},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ZkTokens::unitColor(c.kind).rgba(), c.color) << c.kind.value_or("none");
    EXPECT_EQ(ZkTokens::unitFill(c.kind).rgba(), c.fill) << c.kind.value_or("none");
  }
  EXPECT_EQ(zk().bg.rgba(), 0xFF0A0B10u);
  EXPECT_EQ(zk().accentHi.rgba(), 0xFF3B9BFFu);
  EXPECT_EQ(zk().buttonDown.rgba(), 0xFF0668CCu);
}

TEST(Theme, FusionWithTheDarkPaletteAndTheTextFont) {
  // Changes the style, palette and font of the whole application, so tests that run later in the
  // same process see them too.
  buildTheme(*qApp);
  EXPECT_EQ(QApplication::style()->name().toLower(), "fusion");
  const QPalette p = QApplication::palette();
  EXPECT_EQ(p.color(QPalette::Window).rgba(), zk().bg.rgba());
  EXPECT_EQ(p.color(QPalette::WindowText).rgba(), zk().text.rgba());
  EXPECT_EQ(p.color(QPalette::Base).rgba(), zk().surface.rgba());
  EXPECT_EQ(p.color(QPalette::Highlight).rgba(), zk().accent.rgba());
  EXPECT_EQ(p.color(QPalette::Link).rgba(), zk().accentHi.rgba());
  // QFontInfo names the font that was really found, where QFont would only repeat the family asked
  // for. The check fails if Roboto is not loaded.
  EXPECT_EQ(QFontInfo(QApplication::font()).family(), "Roboto");
}

TEST(Type, StylesResolveToTheInstalledFamilies) {
  struct Case {
    const char* name;
    const QFont& font;
    const char* family;
    int pixelSize;
    bool bold;
  };
  const Case cases[] = {
      {"tiny", ZkType::tiny(), "JetBrains Mono", 9, false},
      {"num", ZkType::num(), "JetBrains Mono", 11, false},
      {"axis", ZkType::axis(), "Roboto", 9, false},
      {"overline", ZkType::overline(), "Roboto", 10, true},
      {"tagline", ZkType::tagline(), "Roboto", 10, false},
      {"quiet", ZkType::quiet(), "Roboto", 11, false},
      {"chip", ZkType::chip(), "Roboto", 11, true},
      {"value", ZkType::value(), "Roboto", 15, false},
      {"button", ZkType::button(), "Roboto", 19, true},
  };
  // Family, size and weight are again those of the resolved font. The line height is a quarter
  // more than the pixel size and is not rounded: 19 gives 23.75.
  for (const Case& c : cases) {
    const QFontInfo info(c.font);
    EXPECT_EQ(info.family(), c.family) << c.name;
    EXPECT_EQ(info.pixelSize(), c.pixelSize) << c.name;
    EXPECT_EQ(info.bold(), c.bold) << c.name;
    EXPECT_DOUBLE_EQ(ZkType::lineHeight(c.font), c.pixelSize * 1.25) << c.name;
  }
  // The families keep the order of preference; the first installed one wins.
  EXPECT_EQ(ZkType::textFamilies().first(), "SF Pro Text");
  // The last choice, and still the one the fixed-width styles above resolve to, as long as no
  // family ahead of it is installed.
  EXPECT_EQ(ZkType::monoFamilies().last(), "JetBrains Mono");
}

TEST(Ellipsize, ShortensWithTheRealFont) {
  const QFont& font = ZkType::quiet();
  const QString ell(QChar(0x2026));
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    const char* what;
    QString text;
    double maxWidth;
    QString out;
  };
  // The tight limits are measured with the same font, so the cases do not rest on fixed pixel
  // widths. A limit of 1 has no room even for one letter, yet the first character is kept. For the
  // trailing blank, the cut falls after "Zentrik ", and the blank is dropped before the ellipsis
  // is added.
  const Case cases[] = {
      {"fits", "Zentrik", 1000, "Zentrik"},
      {"fits exactly", "Zentrik", textWidth("Zentrik", font), "Zentrik"},
      {"two characters, nothing fits", "AB", 1, "A" + ell},
      {"trailing blank removed", "Zentrik benchmark", textWidth("Zentrik " + ell, font),
       "Zentrik" + ell},
      {"not a number fits nothing", "Zentrik", nan, "Z" + ell},
      {"one character stays", "W", 1, "W" + ell},
  };
  // The trailing-blank case needs the next letter not to fit.
  ASSERT_GT(textWidth("Zentrik b" + ell, font), textWidth("Zentrik " + ell, font));
  for (const Case& c : cases) EXPECT_EQ(ellipsize(c.text, font, c.maxWidth), c.out) << c.what;
}

TEST(FitFirst, TakesTheFirstThatFitsElseTheLastEllipsized) {
  const QFont& font = ZkType::num();
  const QString ell(QChar(0x2026));
  const QString longer = "Zentrik 12.3 TOPS  ·  quick run  ·  Mar 07";
  const QString shorter = "Zentrik 12.3 TOPS";
  // Halfway between the two widths: room for the shorter text but not for the longer.
  const double between = (textWidth(longer, font) + textWidth(shorter, font)) / 2;
  EXPECT_EQ(fitFirst({}, font, 100), "");
  EXPECT_EQ(fitFirst({longer, shorter}, font, 1000), longer);
  EXPECT_EQ(fitFirst({longer, shorter}, font, between), shorter);
  // Too narrow for either candidate, so the last one is cut. Without its ellipsis the result must
  // be a beginning of that text.
  const QString cut = fitFirst({longer, shorter}, font, textWidth("Zentrik 1", font));
  EXPECT_TRUE(cut.endsWith(ell)) << cut.toStdString();
  EXPECT_TRUE(shorter.startsWith(cut.chopped(1))) << cut.toStdString();
}

// The limit itself is not compact: 899.5 is, 900 is not. An unknown height gets the regular
// layout. Width and side padding are the same in both; of the values checked, only the energy
// height differs.
TEST(Layout, CompactBelow900LogicalPixels) {
  const std::pair<std::optional<double>, bool> cases[] = {
      {899.5, true}, {900, false}, {std::nullopt, false}, {1080, false}, {600, true}};
  for (const auto& [height, compact] : cases) {
    const ZkLayout layout = ZkLayout::forScreenHeight(height);
    EXPECT_EQ(layout.compact, compact) << height.value_or(-1);
    EXPECT_EQ(layout.width, 312);
    EXPECT_EQ(layout.sidePadding, 28);
    EXPECT_EQ(layout.energyHeight(), compact ? 20 : 34);
  }
}

TEST(Layout, ScopeServesItsWidgetsAndPanelsOpenedOverThem) {
  // The offscreen screen is 800 logical pixels high: compact.
  ASSERT_EQ(ZkLayout::screenHeight(), 800);
  QWidget window;
  window.resize(368, 700);
  auto* home = new QWidget(&window);
  // Two levels below the scope's widget, so the lookup has to climb through a parent that has no
  // scope of its own.
  auto* deep = new QWidget(new QWidget(home));
  QWidget outside;
  new LayoutScope(home);
  EXPECT_TRUE(ZkLayout::of(deep).compact);
  EXPECT_FALSE(ZkLayout::of(&outside).compact);  // no scope: the regular layout
  window.show();
  PanelRoute* route = showPanel(
      home, [] { return new ZkPanel({}); }, nullptr);
  // The page takes the layout of the widget it was opened over. Without that it would fall back to
  // the regular one, like the widget outside.
  EXPECT_TRUE(ZkLayout::of(route->page()).compact);
  LayoutScope* scope = LayoutScope::find(deep);
  ASSERT_NE(scope, nullptr);
  int heard = 0;
  Subscription sub = scope->watch([&](const ZkLayout&) { ++heard; });
  // Watchers hear of changed values only, not of each recomputation.
  scope->recompute();  // same screen, same layout: nobody is told
  EXPECT_EQ(heard, 0);
}

TEST(TextLayoutCache, EvictsTheLeastRecentlyUsedAndHitsMakeNoLayout) {
  TextLayoutCache cache;
  const QFont& font = ZkType::axis();
  // Fills the cache to its limit, with t0 the oldest entry and t255 the newest.
  for (int i = 0; i < 256; ++i) cache.of(QString("t%1").arg(i), font);
  EXPECT_EQ(cache.size(), 256u);
  EXPECT_EQ(cache.layoutsMade(), 256u);
  cache.of("t0", font);  // a hit: t0 becomes the newest, t1 the oldest
  EXPECT_EQ(cache.layoutsMade(), 256u);
  // One text too many: t1 has to go, because the hit above moved t0 out of the last place.
  cache.of("t256", font);  // the 257th text
  EXPECT_EQ(cache.size(), 256u);
  EXPECT_EQ(cache.layoutsMade(), 257u);
  cache.of("t0", font);
  // Still 257, so t0 survived. Had the cache dropped entries by age alone, t0 would have been laid
  // out again here.
  EXPECT_EQ(cache.layoutsMade(), 257u);
  cache.of("t1", font);  // evicted, laid out again
  EXPECT_EQ(cache.layoutsMade(), 258u);
  // Font and scale are part of the key; scales above 1.5 are 1.5.
  cache.of("t0", ZkType::button());
  EXPECT_EQ(cache.layoutsMade(), 259u);
  const double regular = cache.of("scaled", font).size().width();
  const double large = cache.of("scaled", font, 1.5).size().width();
  // Taken after the layout at 1.5, so the request at 3.0 must find that same entry and add none.
  const std::size_t made = cache.layoutsMade();
  cache.of("scaled", font, 3.0);
  EXPECT_EQ(cache.layoutsMade(), made);
  EXPECT_GT(large, regular * 1.3);
  // Cached layouts and the plain measuring function must agree, or text fitted with one would not
  // fit when drawn with the other.
  EXPECT_EQ(cache.of("LIVE", font).size().width(), textWidth("LIVE", font));
}

TEST(MeasureSize, ReportsOncePerChangeAfterTheEvent) {
  auto* child = new QWidget;
  child->setFixedSize(100, 40);
  std::vector<QSizeF> reports;
  MeasureSize measure([&](QSizeF size) { reports.push_back(size); }, child);
  measure.show();
  // The report does not come from show() itself but later, through the event loop.
  ASSERT_TRUE(testing::pumpUntil([&] { return !reports.empty(); }));
  EXPECT_TRUE(reports.empty() == false && reports.back() == QSizeF(100, 40));
  // The same size again, through new layouts and repaints: nothing more.
  measure.updateGeometry();
  child->resize(100, 40);
  measure.adjustSize();
  // Time for a wrong second report to arrive before the count is checked.
  testing::pumpFor(50ms);
  EXPECT_EQ(reports.size(), 1u);
  // A new callback reports nothing by itself; the next change reaches it once.
  std::vector<QSizeF> later;
  measure.setOnChange([&](QSizeF size) { later.push_back(size); });
  testing::pumpFor(20ms);
  EXPECT_TRUE(later.empty());
  child->setFixedSize(120, 44);
  measure.adjustSize();
  ASSERT_TRUE(testing::pumpUntil([&] { return !later.empty(); }));
  testing::pumpFor(20ms);
  // One report for the new size, and the replaced callback hears nothing of it.
  EXPECT_EQ(later, std::vector<QSizeF>{QSizeF(120, 44)});
  EXPECT_EQ(reports.size(), 1u);
}

}  // namespace
}  // namespace zentrik
