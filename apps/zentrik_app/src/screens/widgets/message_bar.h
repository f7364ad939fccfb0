// A transient message (wrapped to the window's width) at the bottom of the window, above everything
// in it (open panels included), that hides itself after four seconds; a new message replaces the
// one showing. Blind to the pointer and to the keyboard.
#pragma once

#include <QLabel>
#include <QString>
#include <QTimer>
#include <QWidget>

#include <chrono>

namespace zentrik {

class MessageBar : public QWidget {
  Q_OBJECT

 public:
  static constexpr std::chrono::milliseconds kShowFor{4000};
  static constexpr int kMargin = 12;
  static constexpr int kPadding = 14;

  // Shows `text` in the bar of the window of `from`, made on first use.
  static MessageBar& post(QWidget* from, const QString& text);
  // The bar of the window of `from`, or null when none was made.
  static MessageBar* of(const QWidget* from);

  QString text() const;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;
  void paintEvent(QPaintEvent* event) override;

 private:
  explicit MessageBar(QWidget* window);
  void place();

  QLabel* label_;
  QTimer hide_;
};

}  // namespace zentrik
