// The status card: two columns naming the workload being measured and the target measuring it,
// or, once a run is complete, its score. While a run goes the target pulses in the active unit's
// colour; the home screen shows a score counting up in the target slot.
#pragma once

#include <QFont>
#include <QString>
#include <QWidget>

#include <optional>
#include <string>
#include <utility>

namespace zentrik {

class HomeModel;
class Motion;
class ZkText;

// The widths of the card's left and right texts on a card `width` wide (16 pixels of padding
// and a 1-pixel border each side): 3/5 and 2/5 of the inner width, less 6 and 2.
std::pair<int, int> cardColumns(double width);

// A target name in `maxWidth`: the name before any " (" when that fits, else its model without
// the vendor prefix, ellipsized when needed.
QString fitTargetName(const std::string& name, const QFont& style, double maxWidth);

class StatusCard : public QWidget {
  Q_OBJECT

 public:
  // Follows `home`; `parent` must lie under a MotionScope.
  StatusCard(HomeModel& home, double layoutWidth, QWidget* parent);

  // Shown in the target slot in place of the target while set (the score counting up).
  void setTargetOverride(const std::optional<QString>& text);
  void setLayoutWidth(double width);

  const ZkText& modelLine() const { return *model_; }
  const ZkText& targetTitle() const { return *targetTitle_; }
  const ZkText& targetLine() const { return *target_; }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  void refresh();

  HomeModel& home_;
  Motion& motion_;
  double width_;
  std::optional<QString> targetOverride_;
  QWidget* left_;
  ZkText* model_;
  ZkText* targetTitle_;
  ZkText* target_;
};

}  // namespace zentrik
