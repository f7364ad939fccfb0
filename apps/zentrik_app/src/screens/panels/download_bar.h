// The download panel's progress bar: a thin track with the part done in the accent colour, or,
// while the total is not known, a piece of accent sweeping to and fro along the track.
#pragma once

#include <QVariantAnimation>
#include <QWidget>

#include <optional>

namespace zentrik {

class DownloadBar : public QWidget {
  Q_OBJECT

 public:
  static constexpr int kHeight = 6;
  static constexpr int kSweepMs = 1400;  // one way along the track
  static constexpr double kPiece = 0.3;  // of the track's width

  // `fraction` from 0 to 1 (clamped), or none for a bar without a value.
  explicit DownloadBar(std::optional<double> fraction, QWidget* parent = nullptr);

  const std::optional<double>& fraction() const { return fraction_; }
  // Where the sweeping piece is, from 0 (left) to 1 (right).
  double sweep() const { return sweep_; }

  QSize sizeHint() const override { return QSize(100, kHeight); }

 protected:
  void paintEvent(QPaintEvent* event) override;
  void showEvent(QShowEvent* event) override;
  void hideEvent(QHideEvent* event) override;

 private:
  std::optional<double> fraction_;
  double sweep_ = 0;
  QVariantAnimation sweeping_;
};

}  // namespace zentrik
