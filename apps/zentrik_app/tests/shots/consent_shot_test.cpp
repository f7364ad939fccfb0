// Screenshots of the consent screen and a legal document on the program's own Xvfb, in the main
// window's size, kept as artefacts and checked for the colours the layout puts where.
#include <QApplication>
#include <QTest>
#include <QVBoxLayout>

#include <gtest/gtest.h>

#include <memory>

#include "engine_host_support.h"
#include "event_pump.h"
#include "screens/consent/consent_link.h"
#include "screens/consent/consent_screen.h"
#include "screens/consent/legal_document_view.h"
#include "screens/theme/tokens.h"
#include "screens/widgets/zk_text.h"
#include "shots.h"
#include "state/host/app_container.h"
#include "test_support.h"
#include "window_helpers.h"

namespace zentrik {
namespace {

using namespace std::chrono_literals;

class ConsentShot : public ::testing::Test {
 protected:
  ConsentShot() : app(testing::devEnv(data.path(), std::nullopt), nullptr, nullptr) {
    buildTheme(*qApp);
    window.setFixedSize(368, 800);
    auto* fill = new QVBoxLayout(&window);
    fill->setContentsMargins(0, 0, 0, 0);
    screen = new ConsentScreen(app, [] {});
    fill->addWidget(screen);
  }

  bool show() {
    window.show();
    window.activateWindow();
    return QTest::qWaitForWindowExposed(&window) && QTest::qWaitForWindowActive(&window);
  }
  QRect inWindow(const QWidget* w) const {
    return QRect(w->mapTo(&window, QPoint(0, 0)), w->size());
  }
  // The ink of the text of `w` over bg.
  QRgb inkIn(const QImage& shot, const QWidget* w) const {
    return testing::inkOf(shot, inWindow(w), zk().bg.rgb());
  }

  testing::TempDir data;
  AppContainer app;
  QWidget window;
  ConsentScreen* screen;
};

TEST_F(ConsentShot, TheConsentView) {
  ASSERT_TRUE(show()) << "the window did not appear on the Xvfb display";
  testing::pumpFor(50ms);
  const ZkTokens& t = zk();
  const QImage shot = testing::shotOf(window);
  ASSERT_FALSE(testing::keepShot(shot, "consent").isEmpty());
  EXPECT_GT(testing::colourCount(shot), 20);
  // bg around the content: the padding and the empty space above and below it.
  const QRect content = inWindow(screen->page());
  EXPECT_GT(testing::shareOf(shot, QRect(0, 0, 368, content.top() - 1), t.bg.rgb(), 0), 0.999);
  EXPECT_GT(testing::shareOf(shot, QRect(0, content.bottom() + 2, 368, 800 - content.bottom() - 2),
                             t.bg.rgb(), 0),
            0.999);
  EXPECT_GT(testing::shareOf(shot, QRect(0, 0, 23, 800), t.bg.rgb(), 0), 0.999);
  // Each text in its colour where the layout puts it.
  struct Ink {
    const char* key;
    QColor color;
    int tolerance;
  };
  const Ink inks[] = {{"consent-title", t.dim, 24},   {"read-terms", t.muted, 10},
                      {"read-privacy", t.muted, 10},  {"consent-accept", t.accentHi, 10},
                      {"consent-decline", t.dim, 10}, {"consent-version", t.dim, 10}};
  for (const Ink& ink : inks) {
    QWidget* w = screen->findChild<QWidget*>(ink.key);
    ASSERT_NE(w, nullptr) << ink.key;
    const QRgb seen = inkIn(shot, w);
    EXPECT_TRUE(testing::near(seen, ink.color.rgb(), ink.tolerance))
        << ink.key << std::hex << " ink " << seen << " want " << ink.color.rgb();
  }
  // Accept sits left of Decline on one row, below the links.
  const QRect accept = inWindow(screen->findChild<QWidget*>("consent-accept"));
  const QRect decline = inWindow(screen->findChild<QWidget*>("consent-decline"));
  EXPECT_EQ(accept.top(), decline.top());
  EXPECT_LT(accept.right(), decline.left());
  EXPECT_GT(accept.top(), inWindow(screen->findChild<QWidget*>("read-privacy")).bottom());
}

TEST_F(ConsentShot, TheTermsOfUseWithTheKeyboardOnBack) {
  ASSERT_TRUE(show()) << "the window did not appear on the Xvfb display";
  screen->findChild<QWidget*>("read-terms")->setFocus(Qt::TabFocusReason);
  testing::typeKey(window, Qt::Key_Return);
  testing::pumpFor(20ms);
  auto* view = qobject_cast<LegalDocumentView*>(screen->page());
  ASSERT_NE(view, nullptr);
  testing::typeKey(window, Qt::Key_Tab);
  ASSERT_EQ(QApplication::focusWidget(), view->closeLink());
  testing::pumpFor(50ms);
  const ZkTokens& t = zk();
  const QImage shot = testing::shotOf(window);
  ASSERT_FALSE(testing::keepShot(shot, "consent-terms").isEmpty());
  EXPECT_GT(testing::colourCount(shot), 20);
  const QRect box = inWindow(view->box());
  EXPECT_EQ(box.height(), 480);
  // The document's text in `muted` inside its box, on bg.
  const QRgb text = testing::inkOf(shot, box.adjusted(0, 0, -20, 0), t.bg.rgb());
  EXPECT_TRUE(testing::near(text, t.muted.rgb(), 12)) << std::hex << text;
  EXPECT_GT(testing::shareOf(shot, QRect(0, 0, 20, 800), t.bg.rgb(), 0), 0.999);
  // Back in accentHi with its focus ring along its top.
  const QRect back = inWindow(view->closeLink());
  EXPECT_GT(testing::shareOf(shot, QRect(back.left() + 4, back.top(), back.width() - 8, 1),
                             t.accentHi.rgb(), 12),
            0.8);
}

}  // namespace
}  // namespace zentrik
