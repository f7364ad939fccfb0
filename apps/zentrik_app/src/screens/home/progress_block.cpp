/*
 * Shows a run's progress as a bar, a label and a strip of moving dots, all fed by one shared
 * Motion. The bar and the strip each listen to it and repaint themselves, reading its current
 * values while painting. The block stacks them in a column and listens too, but just to recolour
 * the label; the label's text comes from outside through setLabel. Assistive technology reads the
 * same progress value through an accessible interface created on demand.
 */
#include "screens/home/progress_block.h"

#include <QAccessibleWidget>
#include <QPainter>
#include <QPainterPath>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>
#include <mutex>

#include "screens/motion/motion.h"
#include "screens/motion/motion_scope.h"
#include "screens/motion/watcher.h"
#include "screens/theme/tokens.h"
#include "screens/theme/type.h"
#include "screens/widgets/zk_text.h"

namespace zentrik {

namespace {

// The progress bar as assistive technology sees it: "Benchmark progress" with its percent as
// the value.
class ProgressBarAccessible : public QAccessibleWidget {
 public:
  explicit ProgressBarAccessible(ProgressBar* bar)
      : QAccessibleWidget(bar, QAccessible::ProgressBar, QStringLiteral("Benchmark progress")) {}

  // The value is computed when it is asked for, so it follows the motion state without being
  // stored here.
  QString text(QAccessible::Text kind) const override {
    if (kind == QAccessible::Value) return static_cast<ProgressBar*>(widget())->valueText();
    return QAccessibleWidget::text(kind);
  }
};

// Returning null for other objects lets Qt go on to its other factories.
QAccessibleInterface* progressBarAccessible(const QString&, QObject* object) {
  if (auto* bar = qobject_cast<ProgressBar*>(object)) return new ProgressBarAccessible(bar);
  return nullptr;
}

void paintPill(QPainter& painter, double width, const QColor& colour) {
  QPainterPath shape;
  const double r = pillRadius(width);
  shape.addRoundedRect(QRectF(0, 0, width, kProgressBarHeight), r, r);
  painter.fillPath(shape, colour);
}

}  // namespace

// A fill 2 pixels wide gets radius 1, so its corners never exceed half its width; from 6 pixels on
// the radius stays at 3, half the bar's height.
double pillRadius(double width) {
  return std::min(width / 2, 3.0);
}

std::optional<double> progressFill(double percent, double width) {
  const double fill = percent / 100 * width;
  // 30 percent of 200 pixels fills 60, while 0.4 percent gives 0.8 and draws nothing. The negated
  // comparison also turns away a NaN, which "fill < 1" would let through.
  if (!(fill >= 1)) return std::nullopt;
  return fill;
}

QString progressValueText(double percent) {
  // Halves round away from zero, so 99.5 already reads "100%".
  return QString::number(std::lround(percent)) + "%";
}

ProgressBar::ProgressBar(QWidget* parent) : QWidget(parent), motion_(MotionScope::of(parent)) {
  static std::once_flag once;
  // Qt's factory list belongs to the whole process, so one installation serves every bar.
  std::call_once(once, [] { QAccessible::installFactory(progressBarAccessible); });
  setObjectName("progress-bar");
  setAccessibleName(QStringLiteral("Benchmark progress"));
  setFixedHeight(static_cast<int>(kProgressBarHeight));
  Watcher::of(this).hold(motion_.listen([this] { update(); }));
}

QString ProgressBar::valueText() const {
  return progressValueText(motion_.progress);
}

void ProgressBar::paintEvent(QPaintEvent*) {
  const Motion::PaintGuard guard(motion_);
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  // The track goes first at full width; the fill is painted over its left part.
  paintPill(painter, width(), zk().line);
  if (const auto fill = progressFill(motion_.progress, width()))
    paintPill(painter, *fill, toQColor(motion_.barColor));
}

EnergyStrip::EnergyStrip(double height, QWidget* parent)
    : QWidget(parent), motion_(MotionScope::of(parent)) {
  setObjectName("energy-strip");
  setFixedHeight(static_cast<int>(height));
  Watcher::of(this).hold(motion_.listen([this] { update(); }));
}

void EnergyStrip::paintEvent(QPaintEvent*) {
  const Motion::PaintGuard guard(motion_);
  const Palette& t = motion_.tokens;
  // One full swing takes 2π / 3.2, about 1.96 s of motion time.
  const double pulse = std::sin(motion_.now * 3.2);
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setPen(Qt::NoPen);
  for (const Particle& p : motion_.particles) {
    // The pulse is mapped from -1..1 to 0..1 and scaled by depth: a particle of depth 1 swells up
    // to 1.35 times its radius, one of depth 0.5 up to 1.175. Without a run the radius stays as it
    // is.
    const double k = motion_.running ? (pulse + 1) / 2 * 0.35 * p.depth + 1 : 1;
    const double r = p.radius * k;
    painter.setBrush(toQColor(lerpColor(t.bg, motion_.unitColor, p.depth)));
    // Each particle bobs up to 2.5 pixels around its own height, by its own phase.
    painter.drawEllipse(QPointF(p.x, p.y + std::sin(p.phase) * 2.5), r, r);
  }
  for (const Spark& s : motion_.sparks) {
    // A spark with no lifetime counts as fully aged, which also avoids dividing by zero.
    const double a = s.life > 0 ? s.age / s.life : 1;
    const double r = s.radius * (1 - 0.6 * a);
    // Squaring the age keeps the colour longer than the size: at half its life a spark has 70% of
    // its radius but is just a quarter of the way to the background.
    painter.setBrush(toQColor(lerpColor(s.color, t.bg, a * a)));
    painter.drawEllipse(QPointF(s.x, s.y), r, r);
  }
}

ProgressBlock::ProgressBlock(std::string flashKey, double layoutWidth, double energyHeight,
                             QWidget* parent)
    : QWidget(parent), motion_(MotionScope::of(parent)), flashKey_(std::move(flashKey)) {
  setObjectName("progress-block");
  bar_ = new ProgressBar(this);
  // Created without a parent; adding it to the column below makes this block its owner.
  label_ = new ZkText("progress-label", ZkType::num(), zk().muted);
  energy_ = new EnergyStrip(energyHeight, this);
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);
  column->addWidget(bar_);
  column->addSpacing(7);
  column->addWidget(label_);
  column->addSpacing(6);
  column->addWidget(energy_);
  setLayoutWidth(layoutWidth);
  setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
  Watcher::of(this).hold(motion_.listen([this] { refresh(); }));
  refresh();
}

void ProgressBlock::setLabel(const QString& label) {
  label_->setText(label);
}

void ProgressBlock::setLayoutWidth(double width) {
  // Fixing the block's width is enough: the column passes it on to the bar and the strip.
  setFixedWidth(static_cast<int>(width));
}

void ProgressBlock::setEnergyHeight(double height) {
  energy_->setFixedHeight(static_cast<int>(height));
}

// A flash overrides the muted colour for as long as the motion state reports one.
void ProgressBlock::refresh() {
  const auto flashed = motion_.flashColor(flashKey_);
  label_->setColor(flashed ? toQColor(*flashed) : zk().muted);
}

}  // namespace zentrik
