/*
 * Shows one page at a time inside a scrolling, centred column: either the consent choices or a
 * legal document. Every change of page goes through present, which builds the new page from the
 * open document and the stored failure text, retires the old one and hands on the keyboard focus.
 * The links' actions lead back into the screen's own methods, so a page is often replaced while
 * one of its own controls is still running. Accepting changes nothing here on success; a failure
 * is kept and shown on the consent view.
 */
#include "screens/consent/consent_screen.h"

#include <QApplication>
#include <QHBoxLayout>
#include <QVBoxLayout>

#include <iostream>

#include "screens/consent/consent_link.h"
#include "screens/consent/legal_document_view.h"
#include "screens/consent/legal_texts.h"
#include "screens/theme/tokens.h"
#include "screens/theme/type.h"
#include "screens/widgets/focusable.h"
#include "screens/widgets/panel_text.h"
#include "screens/widgets/scroll_bars.h"
#include "screens/widgets/zk_text.h"
#include "state/host/app_container.h"
#include "state/settings/share_controller.h"

namespace zentrik {

namespace {

const char kExplanation[] =
    "Zentrik is free to use under its Terms of Use and Privacy Policy. Zentrik cannot be used "
    "without accepting both documents.\n\nCompleted runs are shared with the Zentrik results "
    "database; you can turn sharing off later.";

// Both steps are needed: a plain widget paints its Window colour only with automatic filling on.
// The palette is copied first, so its other colours stay as they were.
void fillWithBg(QWidget* w) {
  QPalette colours = w->palette();
  colours.setColor(QPalette::Window, zk().bg);
  w->setPalette(colours);
  w->setAutoFillBackground(true);
}

}  // namespace

// The frame and the empty column are built once; the closing present call puts the first page into
// the column, which must exist by then.
ConsentScreen::ConsentScreen(AppContainer& app, std::function<void()> onDecline, QWidget* parent)
    : QScrollArea(parent), app_(app), onDecline_(std::move(onDecline)) {
  setObjectName("consent-screen");
  setFrameShape(QFrame::NoFrame);
  setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  setWidgetResizable(true);
  fillWithBg(this);
  fillWithBg(viewport());
  paintScrollBars(*this);

  // The page centred in the window, at most the content width plus the padding wide.
  auto* frame = new QWidget;
  fillWithBg(frame);
  auto* rows = new QVBoxLayout(frame);
  rows->setContentsMargins(kPadding, kPadding, kPadding, kPadding);
  rows->setSpacing(0);
  rows->addStretch();
  auto* centre = new QHBoxLayout;
  centre->setSpacing(0);
  centre->addStretch();
  column_ = new QWidget;
  column_->setMaximumWidth(kMaxContentWidth);
  column_->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
  auto* holder = new QVBoxLayout(column_);
  holder->setContentsMargins(0, 0, 0, 0);
  // The column's stretch factor gives it the width first, up to its maximum, and the two side
  // stretches share the rest. In a viewport 500 wide the padding leaves 452: the column takes 360
  // and each side 46.
  centre->addWidget(column_, 1);
  centre->addStretch();
  rows->addLayout(centre);
  rows->addStretch();
  setWidget(frame);
  present(std::nullopt, {});
}

// Builds a new view on each call, so the failure text is read afresh; a changed text appears only
// once present has replaced the page.
QWidget* ConsentScreen::consentView() {
  const ZkTokens& t = zk();
  auto* view = new QWidget;
  view->setObjectName("consent");
  auto* column = new QVBoxLayout(view);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);
  column->addWidget(
      new ZkText("consent-title", ZkType::overline(), t.dim, "TERMS OF USE AND PRIVACY POLICY"));
  column->addSpacing(10);
  column->addWidget(panelText("consent-text", kExplanation, t.muted));
  column->addSpacing(12);
  column->addWidget(
      new ConsentLink("read-terms", "Read the Terms of Use", t.muted, [this] { openTerms(); }), 0,
      Qt::AlignLeft);
  column->addSpacing(6);
  column->addWidget(new ConsentLink("read-privacy", "Read the Privacy Policy", t.muted,
                                    [this] { openPrivacy(); }),
                    0, Qt::AlignLeft);
  column->addSpacing(16);
  auto* choice = new QHBoxLayout;
  choice->setContentsMargins(0, 0, 0, 0);
  choice->setSpacing(0);
  choice->addWidget(new ConsentLink("consent-accept", "Accept", t.accentHi, [this] { accept(); }));
  choice->addSpacing(22);
  choice->addWidget(new ConsentLink("consent-decline", "Decline", t.dim, [this] { decline(); }));
  choice->addStretch();
  column->addLayout(choice);
  column->addSpacing(12);
  column->addWidget(new ZkText("consent-version", ZkType::quiet(), t.dim, termsVersionLine()));
  if (!failureText_.isEmpty()) {
    // Why the last Accept did not take.
    column->addSpacing(12);
    column->addWidget(panelText("consent-failure", failureText_, t.text));
  }
  return view;
}

// An empty document selects the consent view. With an empty focusKey, or when the focus was
// elsewhere, the new page takes no focus.
void ConsentScreen::present(std::optional<std::pair<QString, QString>> document,
                            const QString& focusKey) {
  // The keyboard was on the old page when a control of it had the focus with its ring showing.
  const auto* focused = qobject_cast<const ZkFocusable*>(QApplication::focusWidget());
  // Worked out before the old page is hidden, because Qt moves the focus away from a widget that
  // is being hidden.
  const bool fromKeyboard = page_ && focused && focused->focused() && page_->isAncestorOf(focused);
  open_ = std::move(document);
  if (page_) {
    // The old page may be running the action that brought us here: it goes after the event.
    page_->hide();
    // The page leaves the layout at once, so the new one does not share the column with it until
    // the deferred deletion.
    column_->layout()->removeWidget(page_);
    page_->deleteLater();
  }
  page_ = open_ ? new LegalDocumentView(open_->first, open_->second, "Back",
                                        [this] { closeDocument(); })
                : consentView();
  column_->layout()->addWidget(page_);
  if (fromKeyboard && !focusKey.isEmpty()) {
    // The Tab reason marks this as keyboard focus, so someone who opened a document with Enter can
    // carry on from the keyboard. A name that matches no widget leaves the focus alone.
    if (auto* target = page_->findChild<QWidget*>(focusKey)) target->setFocus(Qt::TabFocusReason);
  }
}

void ConsentScreen::openTerms() {
  present(std::make_pair(QString(kTermsTitle), termsOfUseText()), "legal-text");
}

void ConsentScreen::openPrivacy() {
  present(std::make_pair(QString(kPrivacyTitle), privacyPolicyText()), "legal-text");
}

void ConsentScreen::closeDocument() {
  if (!open_) return;
  // Read before present replaces the open document, so the focus returns to the link that opened
  // it: closing the terms leads to "read-terms".
  const bool terms = open_->first == kTermsTitle;
  present(std::nullopt, terms ? "read-terms" : "read-privacy");
}

// Any standard exception is handled here and does not travel on into the event that ran the link.
void ConsentScreen::accept() {
  try {
    app_.share().accept();
  } catch (const std::exception& error) {
    // The screen stays; the user sees why and may try again once the cause is gone.
    std::cerr << "Zentrik: could not record the acceptance of the terms: " << error.what()
              << std::endl;
    failureText_ = QString::fromStdString(error.what());
    // Rebuilding the page brings the text into view and gives a keyboard user the Accept link
    // again. With a document open the reader is not interrupted: the text appears when the
    // document is closed.
    if (!open_) present(std::nullopt, "consent-accept");
  }
}

void ConsentScreen::decline() {
  if (onDecline_) onDecline_();
}

}  // namespace zentrik
