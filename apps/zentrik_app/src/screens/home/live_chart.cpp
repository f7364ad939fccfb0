/*
 * Turns home state into bar targets, lets the shared animation state move the bars towards them,
 * and paints whatever lengths that state holds at the moment. A state change resizes the widget,
 * updates the accessible name and sets new targets; an animation notification only repaints. Hover
 * is local, but its fade-out lives in the animation state as a flash. Painting and hit testing
 * both take their row positions from the same geometry functions, so they must step through rows
 * and units alike.
 */
#include "screens/home/live_chart.h"

#include <QMouseEvent>
#include <QPainter>

#include <algorithm>
#include <set>
#include <string>

#include "screens/home/live_geometry.h"
#include "screens/home/paint_text.h"
#include "screens/motion/motion.h"
#include "screens/motion/motion_scope.h"
#include "screens/motion/watcher.h"
#include "screens/theme/text_fit.h"
#include "screens/theme/text_layout_cache.h"
#include "screens/theme/tokens.h"
#include "screens/theme/type.h"
#include "state/home/home_model.h"

namespace zentrik {

namespace {

constexpr double kRowLabelWidth = 66;
constexpr double kHoverLift = 0.28;
constexpr double kHoverFade = 0.3;

// The kind keeps the fill, ghost tick and value flashes of one bar apart, for example "val:peak:"
// followed by the unit id. Whoever starts a flash must build the same key, or the painter will not
// find it.
std::string flashKey(const char* kind, const BarKey& bar) {
  return std::string(kind) + ":" + bar.row + ":" + bar.unit;
}

Argb fillOf(const HomeState& state, const std::string& unitId) {
  return unitFill(state.kindOf(unitId));
}

}  // namespace

LiveChart::LiveChart(HomeModel& home, double layoutWidth, QWidget* parent)
    : QWidget(parent), home_(home), motion_(MotionScope::of(parent)), layoutWidth_(layoutWidth) {
  setObjectName("live-chart");
  setMouseTracking(true);
  setAttribute(Qt::WA_OpaquePaintEvent, false);
  setFixedWidth(static_cast<int>(layoutWidth_));
  Watcher& watcher = Watcher::of(this);
  watcher.hold(motion_.listen([this] { update(); }));
  watcher.hold(home_.watch([this](const HomeState& state) { follow(state); }));
  // The watch reports changes, so the state that already exists is applied here by hand.
  follow(home_.state());
}

void LiveChart::setLayoutWidth(double width) {
  if (width == layoutWidth_) return;
  layoutWidth_ = width;
  setFixedWidth(static_cast<int>(width));
  // Targets are lengths in pixels for a given width, so a new width invalidates them all even when
  // the data is unchanged.
  retarget(home_.state());
}

void LiveChart::follow(const HomeState& state) {
  setFixedHeight(static_cast<int>(
      std::ceil(liveChartHeight(static_cast<int>(state.rows.size()), state.ghostShown,
                                static_cast<int>(state.units.size())))));
  setAccessibleName(QString::fromStdString(liveAccessibleLabel(state)));
  retarget(state);
  update();
}

void LiveChart::retarget(const HomeState& state) {
  const InsertionMap<BarKey, double> targets = liveTargets(state, layoutWidth_);
  std::set<std::string> names;
  for (const auto& [bar, target] : targets) names.insert(Motion::barKey(bar.row, bar.unit));
  // Entries outside the current rows and units are removed. A bar that merely lacks a value stays
  // in targets with length 0, so it can shrink instead of vanishing.
  std::erase_if(motion_.bars, [&](const auto& entry) { return names.count(entry.first) == 0; });
  bool changed = false;
  for (const auto& [bar, target] : targets) {
    BarMotion& motion = motion_.bars[Motion::barKey(bar.row, bar.unit)];
    // Only the target is written; the current value is left for the animation to move, so a bar
    // continues from the length it has now.
    if (motion.target != target) {
      motion.target = target;
      changed = true;
    }
  }
  // The hover is cleared directly and not through setHover, so no highlight fade starts for a bar
  // whose value is gone.
  if (hover_ && !state.stats.contains(*hover_)) {
    hover_.reset();
    unsetCursor();
    update();
  }
  // Equal targets leave the animation alone, so state changes that do not touch the bars cost no
  // wake-up.
  if (changed) motion_.poke();
}

void LiveChart::setHover(const std::optional<BarKey>& bar) {
  if (bar == hover_) return;
  const HomeState& state = home_.state();
  if (hover_) {
    // The fade starts at the exact colour the hovered bar is painted in and ends at its plain
    // fill, so there is no jump at either end.
    const Argb fill = fillOf(state, hover_->unit);
    motion_.flash(flashKey("barfill", *hover_), lerpColor(fill, kWhite, kHoverLift), fill,
                  kHoverFade);
  }
  // A fade left from an earlier hover of this bar is dropped, since the highlight now applies at
  // full strength.
  if (bar) motion_.dropFlash(flashKey("barfill", *bar));
  hover_ = bar;
  if (hover_)
    setCursor(Qt::PointingHandCursor);
  else
    unsetCursor();
  update();
}

void LiveChart::mouseMoveEvent(QMouseEvent* event) {
  setHover(liveHit(home_.state(), event->position().y()));
  QWidget::mouseMoveEvent(event);
}

void LiveChart::leaveEvent(QEvent* event) {
  setHover(std::nullopt);
  QWidget::leaveEvent(event);
}

void LiveChart::paintEvent(QPaintEvent*) {
  const Motion::PaintGuard guard(motion_);
  const HomeState& state = home_.state();
  const ZkTokens& t = zk();
  const double W = width();
  const double H = height();
  const int rowCount = static_cast<int>(state.rows.size());
  const int unitCount = static_cast<int>(state.units.size());
  const LiveGeometry g = liveGeometry(rowCount, unitCount);
  // The height of one row's group of bars, shared by the label centring, the separator and the
  // step to the next row.
  const double m = liveRowBlock(g, unitCount);
  const double scale = liveScaleMax(state);

  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  paintAnchored(painter, tracked("LIVE TOPS"), ZkType::overline(), QPointF(0, 7), 0, t.dim);

  // The unit legend ends exactly at the right edge.
  std::vector<double> legendWidths;
  double legendWidth = 0;
  for (const Unit& unit : state.units) {
    // Each entry takes its text width, 11 px for the swatch and its gap, and 12 px of space after
    // it.
    const double w = TextLayoutCache::shared()
                         .of(QString::fromStdString(unit.name), ZkType::axis())
                         .size()
                         .width() +
                     11 + 12;
    legendWidths.push_back(w);
    legendWidth += w;
  }
  // The 12 px after the last entry is pushed past the edge. With two names 20 px wide in a 300 px
  // widget, the entries take 86 px and start at 226; the second text starts at 280 and ends at
  // 300.
  double x = W - legendWidth + 12;
  for (size_t i = 0; i < state.units.size(); ++i) {
    const Unit& unit = state.units[i];
    painter.fillRect(QRectF(x, 4, 7, 7), toQColor(unitFill(unit.kind)));
    paintAnchored(painter, unit.name, ZkType::axis(), QPointF(x + 11, 8), 0, t.dim);
    x += legendWidths[i];
  }

  if (const auto empty = liveEmptyText(state))
    paintAnchored(painter, *empty, ZkType::axis(), QPointF(W / 2, m / 2 + kLiveTop), 0.5, t.dim);

  const double barArea = W - kLiveBarStart;
  const double layoutArea = layoutWidth_ - kLiveBarStart;
  double top = kLiveTop;
  for (const ChartRow& row : state.rows) {
    const QString label =
        ellipsize(QString::fromStdString(row.label), ZkType::axis(), kRowLabelWidth);
    paintAnchored(painter, label, ZkType::axis(), QPointF(kLiveLabelEnd, top + m / 2), 1, t.muted);
    double y = top;
    for (const Unit& unit : state.units) {
      const BarKey bar{row.key, unit.id};
      painter.fillRect(QRectF(kLiveBarStart, y, barArea, g.bar), t.surface);
      const auto found = motion_.bars.find(Motion::barKey(row.key, unit.id));
      const double c = found == motion_.bars.end() ? 0 : found->second.value;
      // Animated lengths are measured in layoutWidth_, but the widget is truncated to whole
      // pixels, so they are rescaled. With 200.5 px laid out and 200 px available, a full bar of
      // 200.5 ends at 200.
      const double end = kLiveBarStart + (layoutArea > 0 ? c * barArea / layoutArea : 0);
      const bool hovered = hover_ == bar;
      // Lengths up to 0.6 px leave just the track visible. A measured value targets at least 3 px,
      // so even a zero result shows once its bar has grown.
      if (c > 0.6) {
        const Argb fill = unitFill(unit.kind);
        Argb colour = fill;
        if (hovered)
          colour = lerpColor(fill, kWhite, kHoverLift);
        else if (const auto flashed = motion_.flashColor(flashKey("barfill", bar)))
          colour = *flashed;
        painter.fillRect(QRectF(kLiveBarStart, y, end - kLiveBarStart, g.bar), toQColor(colour));
      }
      // The scale test guards the division in liveTickX. It also fails for a NaN scale, which
      // hides the ticks.
      if (const double* ghost = state.ghost.tops.find(bar); ghost != nullptr && scale > 0) {
        const double gx = liveTickX(*ghost, scale, W);
        const auto flashed = motion_.flashColor(flashKey("ghost", bar));
        paintHairline(painter, QPointF(gx, y - 1), QPointF(gx, y + g.bar + 1),
                      flashed ? toQColor(*flashed) : t.dim);
      }
      // The label gets the animated end, so it travels with the bar and may switch to the inside
      // as the bar grows.
      if (const auto label = liveValueLabel(state, bar, hovered, end, W)) {
        QColor colour = Qt::white;
        if (!label->white) {
          const auto flashed = motion_.flashColor(flashKey("val", bar));
          colour = flashed ? toQColor(*flashed) : t.text;
        }
        paintAnchored(painter, label->text, ZkType::tiny(), QPointF(label->x, y + g.bar / 2),
                      label->anchor, colour);
      }
      y += g.bar + g.gap;
    }
    // The separator sits in the middle of the gap below the row, so it uses the same rowGap as the
    // step to the next row.
    if (row.key == "peak")
      paintHairline(painter, QPointF(0, top + m + g.rowGap / 2), QPointF(W, top + m + g.rowGap / 2),
                    t.line);
    top += m + g.rowGap;
  }

  if (state.ghostShown) {
    paintHairline(painter, QPointF(kLiveBarStart, H - 11), QPointF(kLiveBarStart, H - 3), t.dim);
    paintAnchored(painter, state.ghost.caption(), ZkType::axis(), QPointF(82, H - 7), 0, t.dim);
  }
}

}  // namespace zentrik
