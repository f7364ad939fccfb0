// The trend strip under the run button: the headline score of the newest runs as small columns,
// newest at the right, with a line at the best full (not quick) score. Pointing at a column names
// its run's date and score; clicking it opens that run. When a saved run lands (the home model's
// trend-rise beat) the columns rise again from the bottom and the newest one flashes. Paints on
// its own; repaints on every animation frame.
#pragma once

#include <QWidget>

#include <functional>
#include <optional>

#include "json/json.h"
#include "screens/home/trend_geometry.h"

namespace zentrik {

class BeatStream;
class HistoryStore;
class Motion;

class TrendStrip : public QWidget {
  Q_OBJECT

 public:
  using OnOpen = std::function<void(const Json& run)>;

  // Follows `history` and the trend-rise beats of `beats`; `parent` must lie under a
  // MotionScope. Laid out `layoutWidth` wide.
  TrendStrip(HistoryStore& history, BeatStream& beats, OnOpen onOpen, double layoutWidth,
             QWidget* parent);

  const TrendGeometry& geometry() const { return geometry_; }
  // The hovered column (0 the newest), if any.
  std::optional<int> hover() const { return hover_; }
  void setLayoutWidth(double width);

  // Builds the columns of `history` and hands their heights to the animation: at once, or,
  // with `rise`, growing from the bottom newest first while the newest flashes from white. A
  // hovered column is let go.
  void sync(const Json& history, bool rise);
  // Hovers column `index` (none: nothing): the column left fades its highlight out over 0.3 s,
  // the new one shows it at once.
  void setHover(std::optional<int> index);

 protected:
  void paintEvent(QPaintEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void leaveEvent(QEvent* event) override;

 private:
  HistoryStore& history_;
  Motion& motion_;
  OnOpen onOpen_;
  TrendGeometry geometry_;
  std::optional<int> hover_;
  bool pressed_ = false;
};

}  // namespace zentrik
