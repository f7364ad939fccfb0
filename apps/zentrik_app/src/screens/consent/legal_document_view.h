// One legal document, titled, in a box of its own: the whole text, read-only, selectable with the
// pointer and the keyboard, with the standard menu of a text view (Copy, Select All). The box is
// as tall as the text, at most 0.6 times the window's height, and scrolls inside when the text
// is longer. Under it a link closes the view ("Back" on the consent screen, "Close" in a panel).
// Its key is "legal:" followed by the title.
#pragma once

#include <QPlainTextEdit>
#include <QPointer>
#include <QString>
#include <QWidget>

#include <functional>

namespace zentrik {

class ConsentLink;

class LegalDocumentView : public QWidget {
  Q_OBJECT

 public:
  static constexpr double kMaxWindowShare = 0.6;

  LegalDocumentView(const QString& title, const QString& text, const QString& closeLabel,
                    std::function<void()> onClose, QWidget* parent = nullptr);

  QPlainTextEdit* box() const { return box_; }
  ConsentLink* closeLink() const { return close_; }
  // The height the whole text needs in a box `width` wide.
  int textHeight(int width) const;

 protected:
  bool event(QEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  // Sizes the box to the text, capped by the window's height.
  void fitBox();

  QPlainTextEdit* box_;
  ConsentLink* close_;
  QPointer<QWidget> window_;
  mutable int measuredWidth_ = -1;
  mutable int measuredHeight_ = 0;
};

}  // namespace zentrik
