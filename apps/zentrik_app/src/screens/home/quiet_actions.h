// The quiet actions under the trend strip: a centred row of small text links, 18 pixels apart:
// "View Reports" when reports exist, "Open log" while a failure note exists, and "Quit Zentrik"
// always.
#pragma once

#include <QWidget>

#include <functional>

namespace zentrik {

class QuietLink;

class QuietActions : public QWidget {
  Q_OBJECT

 public:
  QuietActions(bool showReports, std::function<void()> onReports, std::function<void()> onOpenLog,
               std::function<void()> onQuit, QWidget* parent = nullptr);

  void setShowReports(bool show);
  // The "Open log" link is shown only while `onOpenLog` is set.
  void setOnOpenLog(std::function<void()> onOpenLog);

  QuietLink& reports() const { return *reports_; }
  QuietLink& openLog() const { return *openLog_; }
  QuietLink& quit() const { return *quit_; }

 private:
  QuietLink* reports_;
  QuietLink* openLog_;
  QuietLink* quit_;
  std::function<void()> onOpenLog_;
};

}  // namespace zentrik
