/*
 * Shows a read-only text in a box whose height follows the text up to a share of the window's
 * height. The height depends on two things, the view's width, which sets the wrapping, and the
 * window's height, which sets the cap, so the view refits the box on its own resize and filters
 * the window's events for the other. The measured text height is cached by width, which keeps the
 * frequent refits cheap.
 */
#include "screens/consent/legal_document_view.h"

#include <QEvent>
#include <QScrollBar>
#include <QTextDocument>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

#include "screens/consent/consent_link.h"
#include "screens/theme/tokens.h"
#include "screens/theme/type.h"
#include "screens/widgets/scroll_bars.h"
#include "screens/widgets/zk_text.h"

namespace zentrik {

LegalDocumentView::LegalDocumentView(const QString& title, const QString& text,
                                     const QString& closeLabel, std::function<void()> onClose,
                                     QWidget* parent)
    : QWidget(parent) {
  const ZkTokens& t = zk();
  setObjectName("legal:" + title);
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);
  column->addWidget(new ZkText("legal-title", ZkType::overline(), t.dim, title));
  column->addSpacing(10);

  box_ = new QPlainTextEdit;
  box_->setObjectName("legal-text");
  box_->setReadOnly(true);
  // Set after the read-only switch, which resets these flags and would take selection by keyboard
  // away again.
  box_->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
  box_->setTabChangesFocus(true);
  box_->setFrameShape(QFrame::NoFrame);
  box_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  box_->setLineWrapMode(QPlainTextEdit::WidgetWidth);
  box_->setFont(ZkType::quiet());
  // The same zero margin is used for measuring in textHeight; different margins would make the
  // measured height wrong.
  box_->document()->setDocumentMargin(0);
  QPalette colours = box_->palette();
  colours.setColor(QPalette::Base, t.bg);
  colours.setColor(QPalette::Text, t.muted);
  box_->setPalette(colours);
  paintScrollBars(*box_);
  box_->setPlainText(text);
  box_->setAccessibleName(title);
  box_->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  column->addWidget(box_);
  column->addSpacing(12);

  close_ = new ConsentLink("legal-close", closeLabel, t.accentHi, std::move(onClose));
  column->addWidget(close_, 0, Qt::AlignLeft);
  fitBox();
}

// A separate document does the measuring because the plain text edit's own layout counts its
// height in lines, not pixels. The cache is keyed by width alone, which holds while text and font
// stay as the constructor set them.
int LegalDocumentView::textHeight(int width) const {
  if (width != measuredWidth_) {
    // The text laid out on its own at that width, wrapped as the box wraps it.
    QTextDocument document;
    document.setDocumentMargin(0);
    document.setDefaultFont(box_->font());
    document.setPlainText(box_->toPlainText());
    // At least 1, since a negative text width would turn wrapping off.
    document.setTextWidth(std::max(width - 2 * box_->frameWidth(), 1));
    measuredWidth_ = width;
    measuredHeight_ =
        static_cast<int>(std::ceil(document.size().height())) + 2 * box_->frameWidth();
  }
  return measuredHeight_;
}

// In a window 1000 high the cap is 600: a text of 450 gets a box of 450, one of 2000 gets 600 and
// scrolls. The view's width serves as the box's because the column has no side margins.
void LegalDocumentView::fitBox() {
  // Before it sits in a window the view has no height to go by: a few lines then.
  const int cap = window_ ? static_cast<int>(window_->height() * kMaxWindowShare)
                          : static_cast<int>(std::ceil(ZkType::lineHeight(ZkType::quiet()) * 8));
  const int wanted = std::max(textHeight(width()), 1);
  box_->setFixedHeight(std::min(wanted, std::max(cap, 1)));
}

bool LegalDocumentView::event(QEvent* event) {
  // The window is known once the view sits in it; its height caps the box.
  if (event->type() == QEvent::Show || event->type() == QEvent::ParentChange) {
    // A view without a parent is its own window, which counts as having none. The show event also
    // catches an ancestor being placed in another window, when this view gets no parent change.
    QWidget* now = window() == this ? nullptr : window();
    if (now != window_) {
      if (window_) window_->removeEventFilter(this);
      window_ = now;
      if (window_) window_->installEventFilter(this);
    }
    fitBox();
  }
  return QWidget::event(event);
}

bool LegalDocumentView::eventFilter(QObject* watched, QEvent* event) {
  if (watched == window_ && event->type() == QEvent::Resize) fitBox();
  // The window's events are only observed; returning true would keep them from the window.
  return false;
}

void LegalDocumentView::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  fitBox();
}

}  // namespace zentrik
