// The reports panel: every recorded run of every score version, newest first, in a column that
// scrolls past 320 pixels. A run with a report is a link that hands the run to `onOpen` (the
// panel stays open); a run without one is a dimmed line ending "  ·  report unavailable".
// The first rows come with the panel and the rest follow a batch per turn of the event loop, so
// the panel opens at once however long the history. Enter and Escape close it.
#pragma once

#include <QString>

#include <cstddef>
#include <functional>

#include "json/json.h"
#include "screens/panels/zk_panel.h"
#include "state/history/report_lookup.h"

namespace zentrik {

class AppContainer;
class ScrollColumn;

class ReportsPanel : public ZkPanel {
  Q_OBJECT

 public:
  static constexpr int kWidth = 460;
  static constexpr int kListHeight = 320;
  // How far from `bg` towards `dim` the line of a run without a report lies.
  static constexpr double kUnavailableShade = 0.6;

  // The rows made with the panel (more than the column shows), and then per turn of the event
  // loop.
  static constexpr size_t kFirstRows = 24;
  static constexpr size_t kRowsPerTurn = 48;

  using OnOpen = std::function<void(const Json& run)>;

  ReportsPanel(AppContainer& app, OnOpen onOpen, QWidget* parent = nullptr);

  // Whether every run has its row.
  bool rowsComplete() const;

 signals:
  // The last row was added after the panel was made.
  void rowsFilled();

 private:
  void addRows(size_t count);
  void addMoreRows();

  OnOpen onOpen_;
  Json runs_;
  ReportIndex index_;
  ScrollColumn* list_ = nullptr;
  size_t rowsAdded_ = 0;
};

// What a row of the panel paints at `width`: `line` then `state` (empty for a run with a report),
// the line shortened with "…" so that the state stays whole.
QString reportRowText(const QString& line, const QString& state, int width);

}  // namespace zentrik
