// The live chart: one row per measured row of the plan and, in each, one horizontal bar per
// processing unit, as long as the unit's TOPS on that row relative to the chart's largest value.
// Bars grow and shrink through the animation state; a thin tick marks the previous run's value,
// each row's best bar shows its value, and pointing at a bar shows its value with the change
// against the previous run. Paints on its own; repaints on every animation frame.
#pragma once

#include <QWidget>

#include <optional>

#include "state/base/insertion_map.h"
#include "state/home/home_state.h"

namespace zentrik {

class HomeModel;
class Motion;

class LiveChart : public QWidget {
  Q_OBJECT

 public:
  // Follows `home`; `parent` must lie under a MotionScope. Laid out `layoutWidth` wide.
  LiveChart(HomeModel& home, double layoutWidth, QWidget* parent);

  // The bar under the pointer, if any.
  const std::optional<BarKey>& hover() const { return hover_; }
  // A new content width: the bars are re-targeted for it.
  void setLayoutWidth(double width);

  // Hands the animation the bar lengths of `state`: bars that left the chart go, every bar's
  // target is set; the animation is woken when a target changed. A hovered bar that lost its
  // value is no longer hovered.
  void retarget(const HomeState& state);
  // Hovers `bar` (none: nothing): the bar left fades its highlight out over 0.3 s, the new one
  // shows it at once.
  void setHover(const std::optional<BarKey>& bar);

 protected:
  void paintEvent(QPaintEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void leaveEvent(QEvent* event) override;

 private:
  void follow(const HomeState& state);

  HomeModel& home_;
  Motion& motion_;
  double layoutWidth_;
  std::optional<BarKey> hover_;
};

}  // namespace zentrik
