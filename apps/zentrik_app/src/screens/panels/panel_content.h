// What the prompted panels share: the card's texts and replacing a card's content when the state
// it shows changes.
#pragma once

#include <vector>

#include "screens/panels/zk_panel.h"
#include "screens/widgets/panel_text.h"

namespace zentrik {

// One row of a card: a widget, or (without one) `gap` pixels of room.
struct PanelRow {
  QWidget* widget = nullptr;
  Qt::Alignment alignment = {};
  int gap = 0;
};

// Replaces the card's content by `rows`, top to bottom. The old widgets lose their keys and are
// hidden at once and deleted after the current event, so a control may rebuild the card from its
// own action.
void replaceContent(ZkPanel& panel, const std::vector<PanelRow>& rows);

}  // namespace zentrik
