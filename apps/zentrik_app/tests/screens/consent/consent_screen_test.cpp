// The consent screen offscreen, with Qt Test input, over a real data folder: its view, the links
// from the keyboard and the pointer, reading the documents and coming back, scrolling inside the
// document box and of the whole view, copying a selection, and what Accept and Decline store.
#include <QApplication>
#include <QClipboard>
#include <QLabel>
#include <QMenu>
#include <QScrollBar>
#include <QTest>
#include <QVBoxLayout>

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <set>
#include <string>

#include "base/atomic_write.h"
#include "engine_host_support.h"
#include "folder_names.h"
#include "install_consent.h"
#include "json/json_parse.h"
#include "json/settings.h"
#include "screens/consent/consent_link.h"
#include "screens/consent/consent_screen.h"
#include "screens/consent/legal_document_view.h"
#include "screens/consent/legal_texts.h"
#include "screens/theme/tokens.h"
#include "screens/widgets/zk_text.h"
#include "state/host/app_container.h"
#include "state/settings/settings_store.h"
#include "state/settings/share_controller.h"
#include "test_support.h"
#include "window_helpers.h"

namespace zentrik {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// The main window as the application shows it, 368 wide, with the consent screen filling it.
class ConsentTest : public ::testing::Test {
 protected:
  void start(int height = 800) {
    app = std::make_unique<AppContainer>(testing::devEnv(data->path(), std::nullopt), nullptr,
                                         nullptr);
    window = std::make_unique<QWidget>();
    window->resize(368, height);
    auto* fill = new QVBoxLayout(window.get());
    fill->setContentsMargins(0, 0, 0, 0);
    screen = new ConsentScreen(*app, [this] { ++declines; });
    fill->addWidget(screen);
    ASSERT_TRUE(testing::showActive(*window));
  }

  // A new start over a fresh data folder.
  void restart() {
    window.reset();
    app.reset();
    data = std::make_unique<TempDir>();
    declines = 0;
    start();
  }

  template <class T = QWidget>
  T* child(const char* key) const {
    return screen->findChild<T*>(key);
  }
  ConsentLink* link(const char* key) const { return child<ConsentLink>(key); }
  LegalDocumentView* document() const { return qobject_cast<LegalDocumentView*>(screen->page()); }
  QWidget* focus() const { return QApplication::focusWidget(); }
  void settle() { QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete); }

  std::unique_ptr<TempDir> data = std::make_unique<TempDir>();
  std::unique_ptr<AppContainer> app;
  std::unique_ptr<QWidget> window;
  ConsentScreen* screen = nullptr;
  int declines = 0;
};

TEST_F(ConsentTest, TheConsentViewTopToBottomInItsColours) {
  start();
  const ZkTokens& t = zk();
  ASSERT_NE(child("consent"), nullptr);
  struct Row {
    const char* key;
    QColor color;
  };
  const Row rows[] = {{"consent-title", t.dim},       {"consent-text", t.muted},
                      {"read-terms", t.muted},        {"read-privacy", t.muted},
                      {"consent-accept", t.accentHi}, {"consent-version", t.dim}};
  int lastTop = -1;
  for (const Row& row : rows) {
    QWidget* w = child(row.key);
    ASSERT_NE(w, nullptr) << row.key;
    const int top = w->mapTo(window.get(), QPoint(0, 0)).y();
    EXPECT_GT(top, lastTop) << row.key << " lies below the one before";
    lastTop = top;
    QColor shown;
    if (auto* text = qobject_cast<ZkText*>(w))
      shown = text->color();
    else if (auto* l = qobject_cast<ConsentLink*>(w))
      shown = l->color();
    else
      shown = w->palette().color(QPalette::WindowText);
    EXPECT_EQ(shown, row.color) << row.key;
  }
  EXPECT_EQ(child<ZkText>("consent-title")->text(), "TERMS OF USE AND PRIVACY POLICY");
  EXPECT_EQ(child<ZkText>("consent-version")->text(),
            "Version " + QString::fromUtf8(kCurrentTermsVersion.data()) + ".");
  EXPECT_EQ(child<QLabel>("consent-text")->text(),
            "Zentrik is free to use under its Terms of Use and Privacy Policy. Zentrik cannot be "
            "used without accepting both documents.\n\nCompleted runs are shared with the Zentrik "
            "results database; you can turn sharing off later.");
  // Accept and Decline on one row, 22 pixels apart; Decline in `dim`.
  ConsentLink* accept = link("consent-accept");
  ConsentLink* decline = link("consent-decline");
  EXPECT_EQ(decline->color(), t.dim);
  EXPECT_EQ(decline->geometry().top(), accept->geometry().top());
  EXPECT_EQ(decline->geometry().left() - accept->geometry().right() - 1, 22);
  // The content: 320 wide in a 368 window (24 of padding each side), on bg, centred vertically.
  const QRect column = child("consent")->geometry().translated(
      child("consent")->parentWidget()->mapTo(window.get(), QPoint(0, 0)));
  EXPECT_EQ(column.left(), 24);
  EXPECT_EQ(column.width(), 320);
  EXPECT_NEAR(column.center().y(), 400, 2);
  EXPECT_TRUE(testing::near(testing::pixelAt(*window, QPoint(4, 4)), t.bg.rgb(), 0));
  // Links semi-bold, with the hand cursor, seen as buttons.
  EXPECT_EQ(ConsentLink::font().weight(), QFont::DemiBold);
  EXPECT_EQ(accept->cursor().shape(), Qt::PointingHandCursor);
  EXPECT_EQ(accept->accessibleRole(), QAccessible::Button);
}

TEST_F(ConsentTest, TabReachesEachLinkAndEnterOrSpaceRunsIt) {
  struct Case {
    const char* target;  // the link Tab stops at and the key runs
    Qt::Key key;
    Qt::KeyboardModifiers modifiers;
    const char* opens;  // the document then shown, or none
    bool accepted;
    int declines;
  };
  const Case cases[] = {
      {"read-terms", Qt::Key_Return, {}, kTermsTitle, false, 0},
      {"read-privacy", Qt::Key_Space, {}, kPrivacyTitle, false, 0},
      {"consent-decline", Qt::Key_Enter, Qt::KeypadModifier, nullptr, false, 1},
      {"consent-accept", Qt::Key_Space, {}, nullptr, true, 0},
  };
  const char* order[] = {"read-terms", "read-privacy", "consent-accept", "consent-decline"};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    restart();
    // Tab walks the links in order, each with its ring.
    for (const char* key : order) {
      testing::typeKey(*window, Qt::Key_Tab);
      ASSERT_EQ(focus(), link(key)) << key;
      EXPECT_TRUE(link(key)->focused());
      if (std::string(key) == c.target) break;
    }
    testing::typeKey(*window, c.key, c.modifiers);
    settle();
    if (c.opens) {
      ASSERT_NE(document(), nullptr);
      EXPECT_EQ(document()->objectName(), QString("legal:") + c.opens);
      EXPECT_EQ(focus(), document()->box()) << "the keyboard goes on in the document";
    } else {
      EXPECT_EQ(document(), nullptr);
    }
    EXPECT_EQ(app->share().get().termsAccepted, c.accepted);
    EXPECT_EQ(declines, c.declines);
  }
}

TEST_F(ConsentTest, ReadingADocumentAndGoingBack) {
  start();
  struct Case {
    const char* link;
    const char* title;
    const QString& text;
  };
  const Case cases[] = {{"read-terms", kTermsTitle, termsOfUseText()},
                        {"read-privacy", kPrivacyTitle, privacyPolicyText()}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.link);
    // With the pointer: the view opens, and Back returns to the consent view.
    QTest::mouseClick(link(c.link), Qt::LeftButton, {}, link(c.link)->rect().center());
    settle();
    ASSERT_NE(document(), nullptr);
    EXPECT_EQ(screen->openDocument()->first, c.title);
    EXPECT_EQ(document()->box()->toPlainText(), c.text);
    EXPECT_TRUE(document()->box()->isReadOnly());
    EXPECT_EQ(document()->findChild<ZkText*>("legal-title")->text(), c.title);
    EXPECT_EQ(child("consent"), nullptr);
    ConsentLink* back = document()->findChild<ConsentLink*>("legal-close");
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(back->label(), "Back");
    EXPECT_EQ(back->color(), zk().accentHi);
    QTest::mouseClick(back, Qt::LeftButton, {}, back->rect().center());
    settle();
    EXPECT_EQ(document(), nullptr);
    ASSERT_NE(child("consent"), nullptr);
    EXPECT_FALSE(screen->openDocument().has_value());

    // From the keyboard: Tab to the link, Enter; Tab from the text to Back, Enter; the focus is
    // on the link that opened the document again.
    link(c.link)->setFocus(Qt::TabFocusReason);
    testing::typeKey(*window, Qt::Key_Return);
    settle();
    ASSERT_NE(document(), nullptr);
    testing::typeKey(*window, Qt::Key_Tab);
    ASSERT_EQ(focus(), document()->closeLink());
    testing::typeKey(*window, Qt::Key_Return);
    settle();
    ASSERT_EQ(document(), nullptr);
    EXPECT_EQ(focus(), link(c.link));
    EXPECT_TRUE(link(c.link)->focused());
  }
  EXPECT_FALSE(app->share().get().termsAccepted);
  EXPECT_EQ(declines, 0);
}

TEST_F(ConsentTest, ALongDocumentScrollsInItsBoxAndAShortWindowScrollsTheView) {
  start();
  screen->openTerms();
  settle();
  QCoreApplication::processEvents();
  QPlainTextEdit* box = document()->box();
  // The box takes 0.6 of the window's height and the text scrolls inside it.
  EXPECT_EQ(box->height(), 480);
  QScrollBar* inside = box->verticalScrollBar();
  EXPECT_GT(inside->maximum(), 0);
  EXPECT_EQ(screen->verticalScrollBar()->maximum(), 0) << "the whole view fits the window";
  box->setFocus();
  testing::typeKey(*window, Qt::Key_PageDown);
  EXPECT_GT(inside->value(), 0);
  // A shorter window gives a shorter box.
  window->resize(368, 500);
  QCoreApplication::processEvents();
  EXPECT_EQ(box->height(), 300);
  // A licence-sized text is only as tall as itself.
  LegalDocumentView shortOne("NOTE", "One line.", "Close", [] {});
  shortOne.resize(320, 400);
  EXPECT_LT(shortOne.box()->height(), 40);
  EXPECT_GT(shortOne.box()->height(), 10);

  // The consent view in a window too short for it scrolls as a whole.
  screen->closeDocument();
  settle();
  window->resize(368, 160);
  QCoreApplication::processEvents();
  QScrollBar* view = screen->verticalScrollBar();
  ASSERT_GT(view->maximum(), 0);
  EXPECT_EQ(screen->horizontalScrollBar()->maximum(), 0);
  view->setValue(view->maximum());
  QCoreApplication::processEvents();
  const QPoint version = child("consent-version")->mapTo(screen->viewport(), QPoint(0, 0));
  EXPECT_LT(version.y(), screen->viewport()->height()) << "the last line scrolls into view";
}

TEST_F(ConsentTest, SelectedTextIsCopied) {
  start();
  screen->openPrivacy();
  settle();
  QPlainTextEdit* box = document()->box();
  // The pointer selects the start of the text and the view's menu copies it.
  QApplication::clipboard()->clear();
  QWidget* page = box->viewport();
  QTest::mousePress(page, Qt::LeftButton, {}, QPoint(1, 3));
  QTest::mouseMove(page, QPoint(page->width() - 2, 20));
  QTest::mouseRelease(page, Qt::LeftButton, {}, QPoint(page->width() - 2, 20));
  // The cursor marks line breaks as paragraph separators; the copy holds them as line breaks.
  const QString selected =
      box->textCursor().selectedText().replace(QChar::ParagraphSeparator, '\n');
  ASSERT_FALSE(selected.isEmpty());
  EXPECT_TRUE(privacyPolicyText().startsWith(selected.left(10)));
  std::unique_ptr<QMenu> menu(box->createStandardContextMenu());
  QAction* copy = nullptr;
  for (QAction* action : menu->actions())
    if (action->text().remove('&').startsWith("Copy")) copy = action;
  ASSERT_NE(copy, nullptr);
  EXPECT_TRUE(copy->isEnabled());
  copy->trigger();
  EXPECT_EQ(QApplication::clipboard()->text(), selected);
  EXPECT_TRUE(selected.contains('\n')) << "the selection crosses a line";
  // From the keyboard: select everything and copy.
  box->setFocus(Qt::TabFocusReason);
  testing::typeKey(*window, Qt::Key_A, Qt::ControlModifier);
  testing::typeKey(*window, Qt::Key_C, Qt::ControlModifier);
  EXPECT_EQ(QApplication::clipboard()->text(), privacyPolicyText());
  EXPECT_EQ(box->toPlainText(), privacyPolicyText()) << "the text itself cannot change";
}

TEST_F(ConsentTest, AcceptOverAnEarlierDateRecordsTheCurrentTermsAndSharing) {
  setSetting("terms_accepted", "2025-06-01", data->path());
  setSetting("share_results", false, data->path());
  start();
  EXPECT_FALSE(app->share().get().termsAccepted);
  std::vector<std::pair<Json, Json>> seen;
  auto watch = app->settings().state().watch([&](const Json& map) {
    seen.emplace_back(map.at("terms_accepted"), map.at("share_results"));
  });
  QTest::mouseClick(link("consent-accept"), Qt::LeftButton, {},
                    link("consent-accept")->rect().center());
  const std::string terms(kCurrentTermsVersion);
  // The terms first, then sharing.
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0], std::make_pair(Json(terms), Json(false)));
  EXPECT_EQ(seen[1], std::make_pair(Json(terms), Json(true)));
  const Json file = decodeJson(readFile(data->file("settings.json")));
  EXPECT_EQ(file.at("terms_accepted"), "2026-11-04");
  EXPECT_EQ(file.at("share_results"), true);
  EXPECT_TRUE(app->share().get().termsAccepted);
  EXPECT_TRUE(app->share().get().shareResults);
  EXPECT_EQ(declines, 0);
}

TEST_F(ConsentTest, AnAcceptThatCannotBeWrittenLeavesTheScreen) {
  fs::create_directory(data->file("settings.json"));  // the file cannot be replaced
  start();
  QTest::mouseClick(link("consent-accept"), Qt::LeftButton, {},
                    link("consent-accept")->rect().center());
  EXPECT_FALSE(app->share().get().termsAccepted);
  EXPECT_NE(child("consent"), nullptr);
  EXPECT_TRUE(fs::is_directory(data->file("settings.json")));
}

TEST_F(ConsentTest, DeclineRunsTheDeclineActionAndWritesNothing) {
  start();
  const std::set<std::string> before = testing::namesUnder(data->path());
  QTest::mouseClick(link("consent-decline"), Qt::LeftButton, {},
                    link("consent-decline")->rect().center());
  EXPECT_EQ(declines, 1);
  EXPECT_EQ(testing::namesUnder(data->path()), before);
  EXPECT_FALSE(fs::exists(data->file("settings.json")));
  EXPECT_FALSE(termsAccepted(loadSettings(data->path())));
}

TEST(LegalTexts, OurOwnDocumentsInTheirNumberedSections) {
  struct Case {
    const QString& text;
    const char* title;
    int sections;
    int minChars, maxChars;
  };
  const Case cases[] = {{termsOfUseText(), kTermsTitle, 23, 15000, 18000},
                        {privacyPolicyText(), kPrivacyTitle, 15, 8500, 11000}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.title);
    EXPECT_TRUE(c.text.startsWith(QString(c.title) + "\n"));
    EXPECT_GE(c.text.size(), c.minChars);
    EXPECT_LE(c.text.size(), c.maxChars);
    // Numbered headings 1 … N in order, each on a line of its own, and bulleted lines.
    const QStringList lines = c.text.split('\n');
    int next = 1;
    int bullets = 0;
    for (const QString& line : lines) {
      if (line.startsWith(QString::number(next) + ". ")) ++next;
      if (line.startsWith("• ")) ++bullets;
    }
    EXPECT_EQ(next - 1, c.sections);
    EXPECT_GT(bullets, c.sections);
    EXPECT_TRUE(c.text.contains(termsVersionLine().chopped(1))) << "it names its version";
  }
}

}  // namespace
}  // namespace zentrik
