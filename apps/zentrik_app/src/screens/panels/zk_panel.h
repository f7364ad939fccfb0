// The card every panel is built from: `bg` with a thin border and rounded corners, its children
// in a column as tall as they are, at most `maxWidth` wide and never wider than the window. While
// the focus is inside it, Enter and Escape run its bindings (held keys repeat them); without one,
// the key closes the topmost panel. Numpad Enter and Space are left to the focused control.
#pragma once

#include <QMargins>
#include <QWidget>

#include <functional>
#include <vector>

class QShortcut;
class QVBoxLayout;

namespace zentrik {

class ZkPanel : public QWidget {
  Q_OBJECT

 public:
  struct Options {
    std::function<void()> onEnter;   // none: Enter closes the panel
    std::function<void()> onEscape;  // none: Escape closes the panel
    QMargins padding{24, 24, 24, 24};
    int maxWidth = 340;
  };
  static constexpr qreal kRadius = 10;

  explicit ZkPanel(Options options, const std::vector<QWidget*>& children = {},
                   QWidget* parent = nullptr);

  // The column the children are laid out in, top to bottom.
  QVBoxLayout* column() const { return column_; }
  int maxWidth() const { return options_.maxWidth; }
  void enter();
  void escape();

  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  Options options_;
  QVBoxLayout* column_;
};

}  // namespace zentrik
