// The frame settings of a panel that keeps the default keys and padding and sets only its width.
#pragma once

#include "screens/panels/zk_panel.h"

namespace zentrik {

inline ZkPanel::Options panelOfWidth(int maxWidth) {
  ZkPanel::Options options;
  options.maxWidth = maxWidth;
  return options;
}

}  // namespace zentrik
