#include "screens/widgets/measure_size.h"

#include <QEvent>
#include <QTimer>
#include <QVBoxLayout>

namespace zentrik {

MeasureSize::MeasureSize(OnChange onChange, QWidget* child, QWidget* parent)
    : QWidget(parent), onChange_(std::move(onChange)), child_(child) {
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
  layout->addWidget(child);
  setSizePolicy(child->sizePolicy());
  child->installEventFilter(this);
}

bool MeasureSize::eventFilter(QObject* watched, QEvent* event) {
  if (watched == child_ && (event->type() == QEvent::Resize || event->type() == QEvent::Show)) {
    // The size is read after the current event, when the layout that changed it has settled; one
    // report is pending at a time.
    if (!pending_) {
      pending_ = true;
      QTimer::singleShot(0, this, [this] { report(); });
    }
  }
  return false;
}

void MeasureSize::report() {
  pending_ = false;
  if (!child_) return;
  const QSizeF size = child_->size();
  if (lastSize_ == size) return;
  lastSize_ = size;
  if (onChange_) onChange_(size);
}

}  // namespace zentrik
