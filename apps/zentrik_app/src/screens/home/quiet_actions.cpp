/*
 * Builds a row of three text links and shows or hides two of them as the screen's state changes.
 * Callbacks for reports and quitting are handed to their links once, while the log callback is
 * kept here because it can be replaced and its presence decides whether its link shows.
 */
#include "screens/home/quiet_actions.h"

#include <QHBoxLayout>

#include "screens/widgets/text_control.h"

namespace zentrik {

QuietActions::QuietActions(bool showReports, std::function<void()> onReports,
                           std::function<void()> onOpenLog, std::function<void()> onQuit,
                           QWidget* parent)
    : QWidget(parent) {
  setObjectName("quiet-actions");
  reports_ = new QuietLink("view-report", "View Reports", std::move(onReports));
  // Looks the callback up at the time of the press, so a later setOnOpenLog takes effect without
  // rebuilding the link.
  openLog_ = new QuietLink("open-log", "Open log", [this] {
    if (onOpenLog_) onOpenLog_();
  });
  quit_ = new QuietLink("quit", "Quit Zentrik", std::move(onQuit));
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(18);
  // Makes the widget resize itself to the links that are visible.
  row->setSizeConstraint(QLayout::SetFixedSize);
  row->addWidget(reports_);
  row->addWidget(openLog_);
  row->addWidget(quit_);
  setShowReports(showReports);
  setOnOpenLog(std::move(onOpenLog));
}

void QuietActions::setShowReports(bool show) {
  reports_->setVisible(show);
}

void QuietActions::setOnOpenLog(std::function<void()> onOpenLog) {
  onOpenLog_ = std::move(onOpenLog);
  openLog_->setVisible(static_cast<bool>(onOpenLog_));
}

}  // namespace zentrik
