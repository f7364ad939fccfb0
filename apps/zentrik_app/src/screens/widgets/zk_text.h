// One painted line of text: a style, a colour and its key as the objectName, with `text()` for
// whoever reads the screen (tests, assistive technology). It lays the line out through the
// shared TextLayoutCache and is as high as the style's line. It never wraps: a line wider than
// the widget is painted shortened with "…", while `text()` keeps the whole line.
#pragma once

#include <QColor>
#include <QFont>
#include <QString>
#include <QWidget>

namespace zentrik {

class ZkText : public QWidget {
  Q_OBJECT

 public:
  ZkText(const QString& key, const QFont& style, const QColor& color, const QString& text = {},
         QWidget* parent = nullptr);

  const QString& text() const { return text_; }
  const QColor& color() const { return color_; }
  const QFont& style() const { return style_; }
  void setText(const QString& text);
  void setColor(const QColor& color);
  void setStyle(const QFont& style);
  // Where the line sits when the widget is wider than it: left (the default), centred or right.
  void setAlignment(Qt::Alignment alignment);

  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  // The line as painted at the current width: the text, or its start and "…".
  const QString& shownText();

  QString text_;
  QFont style_;
  QColor color_;
  Qt::Alignment alignment_ = Qt::AlignLeft;
  QString shown_;
  QString shownSource_;
  QFont shownStyle_;
  double shownWidth_ = -1;
};

}  // namespace zentrik
