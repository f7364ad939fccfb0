// A column of rows that is as tall as its rows up to a greatest height, and scrolls vertically
// beyond it (the reports panel's runs, the licence list).
#pragma once

#include <QScrollArea>

class QVBoxLayout;

namespace zentrik {

class ScrollColumn : public QScrollArea {
  Q_OBJECT

 public:
  ScrollColumn(int maxHeight, QWidget* parent = nullptr);

  QVBoxLayout* rows() const { return rows_; }
  // Whether the rows are taller than the greatest height.
  bool scrolls() const;

  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;

 private:
  int maxHeight_;
  QVBoxLayout* rows_;
};

}  // namespace zentrik
