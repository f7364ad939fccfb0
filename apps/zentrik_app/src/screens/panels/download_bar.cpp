/*
 * Paints either a fixed share of the track or a sweeping piece, chosen by whether `fraction_`
 * holds a value. The animation only moves `sweep_` and asks for a repaint; it runs between show
 * and hide, and just for a bar without a value.
 */
#include "screens/panels/download_bar.h"

#include <QPainter>
#include <QPainterPath>

#include <algorithm>

#include "screens/theme/tokens.h"

namespace zentrik {

// A fraction of 1.2 becomes 1.0 and -0.1 becomes 0, while an absent one stays absent.
DownloadBar::DownloadBar(std::optional<double> fraction, QWidget* parent)
    : QWidget(parent),
      fraction_(fraction ? std::optional(std::clamp(*fraction, 0.0, 1.0)) : fraction) {
  setFixedHeight(kHeight);
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  setAccessibleName("Download progress");
  sweeping_.setStartValue(0.0);
  sweeping_.setEndValue(1.0);
  sweeping_.setDuration(kSweepMs);
  sweeping_.setEasingCurve(QEasingCurve::InOutSine);
  connect(&sweeping_, &QVariantAnimation::valueChanged, this, [this](const QVariant& value) {
    sweep_ = value.toDouble();
    update();
  });
  // To and fro: each run ends where the next one starts, going the other way.
  connect(&sweeping_, &QVariantAnimation::finished, this, [this] {
    // The direction is turned before start(), because a backward run begins at the end value 1.0,
    // just where the forward run stopped.
    sweeping_.setDirection(sweeping_.direction() == QAbstractAnimation::Forward
                               ? QAbstractAnimation::Backward
                               : QAbstractAnimation::Forward);
    sweeping_.start();
  });
}

void DownloadBar::showEvent(QShowEvent* event) {
  if (!fraction_) sweeping_.start();
  QWidget::showEvent(event);
}

void DownloadBar::hideEvent(QHideEvent* event) {
  // stop() does not emit `finished`, so the handler that turns the sweep round cannot restart it
  // on a hidden bar.
  sweeping_.stop();
  QWidget::hideEvent(event);
}

void DownloadBar::paintEvent(QPaintEvent*) {
  const ZkTokens& t = zk();
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  const QRectF track = QRectF(rect());
  const qreal radius = track.height() / 2;
  QPainterPath trackPath;
  trackPath.addRoundedRect(track, radius, radius);
  painter.fillPath(trackPath, t.raised);
  QRectF piece;
  if (fraction_) {
    piece = QRectF(track.left(), track.top(), track.width() * *fraction_, track.height());
  } else {
    // On a track 300 wide the piece is 90 wide and its left edge travels from 0 to 210, so at
    // sweep 1 it ends flush with the track.
    const qreal width = track.width() * kPiece;
    piece =
        QRectF(track.left() + (track.width() - width) * sweep_, track.top(), width, track.height());
  }
  if (piece.width() <= 0) return;
  QPainterPath piecePath;
  piecePath.addRoundedRect(piece, radius, radius);
  // A small fraction gives a piece narrower than the track's rounded end (1% of 300 is 3 pixels);
  // the intersection keeps the accent inside the track's outline.
  painter.fillPath(piecePath.intersected(trackPath), t.accent);
}

}  // namespace zentrik
