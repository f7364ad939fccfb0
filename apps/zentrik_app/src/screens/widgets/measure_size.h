// Holds one child and reports the child's size after the event in which it changed: once per
// change, never for a size already reported. Handing it a new callback reports nothing.
#pragma once

#include <QPointer>
#include <QSizeF>
#include <QWidget>

#include <functional>
#include <optional>

namespace zentrik {

class MeasureSize : public QWidget {
  Q_OBJECT

 public:
  using OnChange = std::function<void(QSizeF)>;

  MeasureSize(OnChange onChange, QWidget* child, QWidget* parent = nullptr);

  QWidget* child() const { return child_; }
  void setOnChange(OnChange onChange) { onChange_ = std::move(onChange); }
  // The last size reported, none before the first report.
  const std::optional<QSizeF>& lastSize() const { return lastSize_; }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void report();

  OnChange onChange_;
  QPointer<QWidget> child_;
  std::optional<QSizeF> lastSize_;
  bool pending_ = false;
};

}  // namespace zentrik
