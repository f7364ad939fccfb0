/*
 * Draws the trend columns and turns pointer input into hover highlights and opened runs. History
 * changes and trend-rise beats both end in sync(), which rebuilds the geometry and passes the
 * target heights to the shared Motion; its notifications then trigger repaints. Painting combines
 * the geometry's positions with Motion's current heights and flash colours. Columns are identified
 * by position, newest first, so a hovered index is valid only until the next sync().
 */
#include "screens/home/trend_strip.h"

#include <QMouseEvent>
#include <QPainter>

#include <string>
#include <variant>

#include "screens/home/paint_text.h"
#include "screens/motion/motion.h"
#include "screens/motion/motion_scope.h"
#include "screens/motion/watcher.h"
#include "screens/theme/text_fit.h"
#include "screens/theme/tokens.h"
#include "screens/theme/type.h"
#include "state/history/history_store.h"
#include "state/home/beats.h"

namespace zentrik {

namespace {

constexpr double kHoverLift = 0.3;
constexpr double kHoverFade = 0.3;
constexpr double kRiseFlash = 1.5;

std::string flashKey(int index) {
  return "trend:" + std::to_string(index);
}

}  // namespace

TrendStrip::TrendStrip(HistoryStore& history, BeatStream& beats, OnOpen onOpen, double layoutWidth,
                       QWidget* parent)
    : QWidget(parent),
      history_(history),
      motion_(MotionScope::of(parent)),
      onOpen_(std::move(onOpen)),
      geometry_(history.get(), layoutWidth) {
  // `geometry_` is already built with the layout width at this point, and sync() relies on that
  // because it carries the width over from the old geometry.
  setObjectName("trend-strip");
  setMouseTracking(true);
  setFixedSize(static_cast<int>(layoutWidth), static_cast<int>(kTrendHeight));
  Watcher& watcher = Watcher::of(this);
  watcher.hold(motion_.listen([this] { update(); }));
  watcher.hold(history_.state().watch([this](const Json& runs) { sync(runs, false); }));
  watcher.hold(beats.listen([this](const Beat& beat) {
    if (std::holds_alternative<TrendRiseBeat>(beat)) sync(history_.get(), true);
  }));
  sync(history_.get(), false);
}

void TrendStrip::setLayoutWidth(double width) {
  if (width == geometry_.width) return;
  setFixedWidth(static_cast<int>(width));
  // Column heights do not depend on the width, so the animation state is left alone and a rise in
  // progress continues.
  geometry_ = TrendGeometry(history_.get(), width);
  update();
}

void TrendStrip::sync(const Json& history, bool rise) {
  geometry_ = TrendGeometry(history, geometry_.width);
  motion_.setTrend(trendTargetHeights(geometry_), rise);
  // The flash ends on the highlighted fill that paintEvent() gives column 0 at rest, so the colour
  // does not jump when the flash expires.
  if (rise && geometry_.count() > 0)
    motion_.flash(flashKey(0), kWhite, trendFill(motion_.tokens, geometry_.column(0), true),
                  kRiseFlash);
  // The index may now mean another run, so the hover is cleared directly; going through setHover()
  // would start a fade on the wrong column.
  if (hover_) {
    hover_.reset();
    unsetCursor();
  }
  setAccessibleName(QString::fromStdString(trendAccessibleLabel(geometry_)));
  update();
}

void TrendStrip::setHover(std::optional<int> index) {
  if (index == hover_) return;
  if (hover_ && *hover_ < geometry_.count()) {
    const Argb fill = trendFill(motion_.tokens, geometry_.column(*hover_), *hover_ == 0);
    // The fade starts from the same lifted colour that paintEvent() uses for a hovered column and
    // ends at its resting fill, so neither end shows a step.
    motion_.flash(flashKey(*hover_), lerpColor(fill, kWhite, kHoverLift), fill, kHoverFade);
  }
  if (index) motion_.dropFlash(flashKey(*index));
  hover_ = index;
  if (hover_)
    setCursor(Qt::PointingHandCursor);
  else
    unsetCursor();
  update();
}

void TrendStrip::mouseMoveEvent(QMouseEvent* event) {
  setHover(trendHit(geometry_, event->position().x(), event->position().y()));
  QWidget::mouseMoveEvent(event);
}

void TrendStrip::leaveEvent(QEvent* event) {
  setHover(std::nullopt);
  QWidget::leaveEvent(event);
}

void TrendStrip::mousePressEvent(QMouseEvent* event) {
  // Pressing another button while the left one is held clears the flag, which cancels the pending
  // tap.
  pressed_ = event->button() == Qt::LeftButton;
  event->accept();
}

void TrendStrip::mouseReleaseEvent(QMouseEvent* event) {
  const bool tap = pressed_ && event->button() == Qt::LeftButton;
  pressed_ = false;
  event->accept();
  if (!tap) return;
  // The release position decides which run opens, even when the press began on another column.
  const std::optional<int> hit = trendHit(geometry_, event->position().x(), event->position().y());
  // The callback gets a copy because opening a run could lead to sync(), which replaces the
  // geometry that the reference points into.
  if (hit && onOpen_) onOpen_(Json(geometry_.column(*hit)));
}

void TrendStrip::paintEvent(QPaintEvent*) {
  const Motion::PaintGuard guard(motion_);
  const ZkTokens& t = zk();
  const double W = geometry_.width;
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  paintAnchored(painter, tracked("SCORE TREND"), ZkType::overline(), QPointF(0, 6), 0, t.dim);
  const int n = geometry_.count();
  if (n == 0) {
    paintAnchored(painter, QStringLiteral("no recorded runs yet"), ZkType::axis(),
                  QPointF(W / 2, 29), 0.5, t.dim);
    return;
  }
  if (geometry_.bestFull && geometry_.vmax > 0) {
    // The line uses the target height, not the animated one, so it stays put while the columns
    // rise. A best full score of 100 under a `vmax` of 200 puts it at 41 - 13 = 28.
    const double y = kTrendHeight - geometry_.targetHeight(*geometry_.bestFull);
    paintHairline(painter, QPointF(0, y), QPointF(W, y), t.line);
  }
  const std::vector<double> heights = trendColumnHeights(geometry_, motion_);
  for (int i = 0; i < n; ++i) {
    const Argb fill = trendFill(motion_.tokens, geometry_.column(i), i == 0);
    Argb colour = fill;
    // Hover takes precedence over a running flash, and a flash over the resting fill. An empty
    // `hover_` compares unequal to every index.
    if (hover_ == i)
      colour = lerpColor(fill, kWhite, kHoverLift);
    else if (const auto flashed = motion_.flashColor(flashKey(i)))
      colour = *flashed;
    const double right = geometry_.columnRight(i);
    const double h = heights[static_cast<size_t>(i)];
    painter.fillRect(QRectF(right - geometry_.barW, kTrendHeight - h, geometry_.barW, h),
                     toQColor(colour));
  }
  if (hover_ && *hover_ < n)
    paintAnchored(painter, trendHoverCaption(geometry_.column(*hover_)), ZkType::axis(),
                  QPointF(W, 6), 1, t.text);
  else
    paintAnchored(painter, geometry_.caption(), ZkType::axis(), QPointF(W, 6), 1, t.dim);
}

}  // namespace zentrik
