/*
 * Draws a row of unit chips directly, without child widgets. Motion notifications reach follow,
 * which updates the accessible name and asks for a repaint; paintEvent then recomputes the slots
 * with chipRow from the current units and width, so no layout is stored that could go stale.
 * Colours are looked up by unit id in the motion state.
 */
#include "screens/home/role_chips.h"

#include <QPainter>
#include <QPainterPath>

#include <algorithm>
#include <cmath>

#include "screens/motion/motion.h"
#include "screens/motion/motion_scope.h"
#include "screens/motion/watcher.h"
#include "screens/theme/text_fit.h"
#include "screens/theme/text_layout_cache.h"
#include "screens/theme/tokens.h"
#include "screens/theme/type.h"

namespace zentrik {

namespace {

constexpr double kChipRadius = 13;
const QString kNoNpu = QStringLiteral("NO NPU");

}  // namespace

ChipRow chipRow(const std::vector<Unit>& units, double width) {
  ChipRow row{0, 0, {}};
  // Positions stay 0 until the number of chips, and with it their width, is known.
  for (const Unit& unit : units) row.chips.push_back({0, unit});
  const bool hasNpu =
      std::any_of(units.begin(), units.end(), [](const Unit& u) { return u.kind == "npu"; });
  if (!units.empty() && !hasNpu) row.chips.push_back({0, std::nullopt});
  const auto n = static_cast<double>(row.chips.size());
  // Without units there is nothing to place, and the width below would divide by zero.
  if (row.chips.empty()) return row;
  row.gap = n <= 3 ? 12 : 8;
  // Three chips on 360 pixels: (360 - 6 - 24) / 3 = 110 wide. They take 354 with their gaps, so
  // the first starts at 3 and the others at 125 and 247. The 6 leaves at least 3 pixels free on
  // each side, and what the floor cuts off goes to the margins as well.
  row.chipWidth = std::floor((width - 6 - (n - 1) * row.gap) / n);
  double x = (width - (n * row.chipWidth + (n - 1) * row.gap)) / 2;
  for (ChipSlot& chip : row.chips) {
    chip.x = x;
    x += row.chipWidth + row.gap;
  }
  return row;
}

std::string chipsAccessibleLabel(const std::vector<Unit>& units,
                                 const std::optional<std::string>& activeUnit) {
  if (activeUnit) {
    // An active id that matches no unit falls through to the same text as no active unit.
    for (const Unit& unit : units)
      if (unit.id == *activeUnit) return unit.name + " active";
  }
  return "No unit active";
}

RoleChips::RoleChips(double layoutWidth, QWidget* parent)
    : QWidget(parent), motion_(MotionScope::of(parent)) {
  setObjectName("role-chips");
  setFixedSize(static_cast<int>(layoutWidth), static_cast<int>(kChipsHeight));
  Watcher::of(this).hold(motion_.listen([this] { follow(); }));
  follow();
}

void RoleChips::setLayoutWidth(double width) {
  setFixedWidth(static_cast<int>(width));
  update();
}

void RoleChips::follow() {
  const QString label =
      QString::fromStdString(chipsAccessibleLabel(motion_.units, motion_.activeUnit));
  if (label != accessibleName()) setAccessibleName(label);
  update();
}

void RoleChips::paintEvent(QPaintEvent*) {
  const Motion::PaintGuard guard(motion_);
  const ZkTokens& t = zk();
  const ChipRow row = chipRow(motion_.units, width());
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  for (const ChipSlot& chip : row.chips) {
    // These colours remain for the "NO NPU" chip and for a unit that has no entry in the motion
    // state's chip colours.
    QColor fill = t.bg;
    QColor border = t.line;
    QColor text = t.dim;
    if (chip.unit) {
      if (const auto colours = motion_.chips.find(chip.unit->id); colours != motion_.chips.end()) {
        fill = toQColor(colours->second.fill);
        border = toQColor(colours->second.border);
        text = toQColor(colours->second.text);
      }
    }
    // The half-pixel inset puts the 1-pixel border on whole pixel rows: the stroked chip covers y
    // from 4 to 30, 26 of the widget's 34 pixels.
    const QRectF box(chip.x + 0.5, 4.5, row.chipWidth - 1, 25);
    QPainterPath shape;
    shape.addRoundedRect(box, kChipRadius, kChipRadius);
    painter.fillPath(shape, fill);
    painter.setPen(QPen(border, 1));
    painter.drawPath(shape);

    const QString name = chip.unit ? QString::fromStdString(chip.unit->name) : kNoNpu;
    // Leaves 4 pixels on each side between the text and the chip's edge.
    const QString label = ellipsize(name, ZkType::chip(), row.chipWidth - 8);
    const CachedText& line = TextLayoutCache::shared().of(label, ZkType::chip());
    const QSizeF size = line.size();
    // Centres the text in the chip's width and in its 26-pixel band starting at y = 4.
    line.paint(painter,
               QPointF(chip.x + (row.chipWidth - size.width()) / 2, 4 + (26 - size.height()) / 2),
               text);
  }
}

}  // namespace zentrik
