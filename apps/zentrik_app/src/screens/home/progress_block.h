// The progress block: a thin progress bar, the progress label under it and the energy strip of
// glowing particles and sparks that speed up with the run's pace. The bar and the strip paint on
// their own and repaint on every animation frame.
#pragma once

#include <QString>
#include <QWidget>

#include <optional>
#include <string>

namespace zentrik {

class Motion;
class ZkText;

inline constexpr double kProgressBarHeight = 6;

// The rounded bar shape's corner radius for a bar `width` wide: min(width / 2, 3).
double pillRadius(double width);

// The width of the progress fill at `percent` (0-100) on a bar `width` wide, none when under one
// pixel.
std::optional<double> progressFill(double percent, double width);

// What assistive technology reads as the bar's value: the percent rounded, then "%".
QString progressValueText(double percent);

// The progress bar, 6 pixels high: the track in `line`, the fill in the animation's bar colour.
class ProgressBar : public QWidget {
  Q_OBJECT

 public:
  explicit ProgressBar(QWidget* parent);
  // The value assistive technology reads, "<percent>%".
  QString valueText() const;

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  Motion& motion_;
};

// The energy strip: the animation's particles, pulsing while a run goes, and its sparks fading
// into the background as they age.
class EnergyStrip : public QWidget {
  Q_OBJECT

 public:
  explicit EnergyStrip(double height, QWidget* parent);

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  Motion& motion_;
};

class ProgressBlock : public QWidget {
  Q_OBJECT

 public:
  // `parent` must lie under a MotionScope; `flashKey` names the flash that colours the label.
  ProgressBlock(std::string flashKey, double layoutWidth, double energyHeight, QWidget* parent);

  void setLabel(const QString& label);
  void setLayoutWidth(double width);
  void setEnergyHeight(double height);

  ProgressBar& bar() const { return *bar_; }
  ZkText& label() const { return *label_; }
  EnergyStrip& energy() const { return *energy_; }

 private:
  void refresh();

  Motion& motion_;
  std::string flashKey_;
  ProgressBar* bar_;
  ZkText* label_;
  EnergyStrip* energy_;
};

}  // namespace zentrik
