// The last-result block: a title ("LAST RUN" with the upload status, "LAST RESULT" …), one
// telemetry line about the previous or current run, and, when the plan has multi-card groups, a
// line for the box note. While the first measurement of a run is under way the line shows dots
// cycling; the home screen shows a score counting up in place of the line.
#pragma once

#include <QString>
#include <QWidget>

#include <optional>
#include <string>

#include "state/home/home_state.h"

namespace zentrik {

class HomeModel;
class Motion;
class ZkText;

// The title: `lastTitle`, and, after "LAST RUN" only, "  ·  " and the upload note in upper case.
std::string lastTitleText(const HomeState& state);

// "first measurement in progress" and one to three dots, a new one every 1/2.4 s at clock `now`.
std::string loadingText(double now);

class LastResult : public QWidget {
  Q_OBJECT

 public:
  // Follows `home`; `parent` must lie under a MotionScope.
  LastResult(HomeModel& home, double layoutWidth, QWidget* parent);

  // Shown in place of the telemetry line while set (the score counting up).
  void setLineOverride(const std::optional<QString>& text);
  void setLayoutWidth(double width);

  const ZkText& title() const { return *title_; }
  const ZkText& line() const { return *line_; }
  const ZkText& boxNote() const { return *box_; }

 private:
  void refresh();

  HomeModel& home_;
  Motion& motion_;
  double width_;
  std::optional<QString> lineOverride_;
  ZkText* title_;
  ZkText* line_;
  ZkText* box_;
};

}  // namespace zentrik
