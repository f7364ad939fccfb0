// The role chips: one rounded chip per processing unit, the active unit's lit in its unit colour
// (the animation eases the chips' colours), and a "NO NPU" chip when the machine has no NPU.
// Paints on its own; repaints on every animation frame.
#pragma once

#include <QWidget>

#include <optional>
#include <string>
#include <vector>

#include "suite/engines.h"

namespace zentrik {

class Motion;

inline constexpr double kChipsHeight = 34;

struct ChipSlot {
  double x;
  std::optional<Unit> unit;  // none: the "NO NPU" chip
};

struct ChipRow {
  double gap;
  double chipWidth;
  std::vector<ChipSlot> chips;
};

// The chips of `units` on a row `width` wide: one per unit in order, then the "NO NPU" chip when
// there are units and none of kind "npu"; 12 pixels apart up to three chips, else 8; each
// floor((width − 6 − gaps) / n) wide, the row centred.
ChipRow chipRow(const std::vector<Unit>& units, double width);

// "<name> active" for the first unit whose id is `activeUnit`, else "No unit active".
std::string chipsAccessibleLabel(const std::vector<Unit>& units,
                                 const std::optional<std::string>& activeUnit);

class RoleChips : public QWidget {
  Q_OBJECT

 public:
  // `parent` must lie under a MotionScope.
  RoleChips(double layoutWidth, QWidget* parent);
  void setLayoutWidth(double width);

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  void follow();

  Motion& motion_;
};

}  // namespace zentrik
