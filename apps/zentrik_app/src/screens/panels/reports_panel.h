// The reports panel: every recorded run of every score version, newest first, in a column that
// scrolls past 320 pixels. A run with a report is a link that hands the run to `onOpen` (the
// panel stays open); a run without one is a dimmed line ending "  ·  report unavailable".
// Enter and Escape close it.
#pragma once

#include <functional>

#include "json/json.h"
#include "screens/panels/zk_panel.h"

namespace zentrik {

class AppContainer;

class ReportsPanel : public ZkPanel {
  Q_OBJECT

 public:
  static constexpr int kWidth = 460;
  static constexpr int kListHeight = 320;
  // How far from `bg` towards `dim` the line of a run without a report lies.
  static constexpr double kUnavailableShade = 0.6;

  using OnOpen = std::function<void(const Json& run)>;

  ReportsPanel(AppContainer& app, OnOpen onOpen, QWidget* parent = nullptr);
};

}  // namespace zentrik
