/*
 * Builds the about card once, top to bottom, in the constructor; the one line that changes later
 * is the install key's, filled in by a callback handed to the engine host. The links open further
 * panels over this one: the licences through showPanel directly, the legal texts through
 * showLegal, which the licences panel uses too. Both pass on the animation state found above the
 * calling widget, so the new panel shares it.
 */
#include "screens/panels/about_panel.h"

#include <QDesktopServices>
#include <QPointer>
#include <QUrl>
#include <QVBoxLayout>

#include "run/versions.h"
#include "screens/consent/legal_document_view.h"
#include "screens/consent/legal_texts.h"
#include "screens/motion/motion_scope.h"
#include "screens/panels/licenses_panel.h"
#include "screens/panels/panel_content.h"
#include "screens/panels/panel_width.h"
#include "screens/panels/show_panel.h"
#include "screens/theme/tokens.h"
#include "screens/theme/type.h"
#include "screens/widgets/panel_button.h"
#include "screens/widgets/text_control.h"
#include "screens/widgets/zk_text.h"
#include "site.h"
#include "state/host/app_container.h"
#include "state/host/engine_host.h"

namespace zentrik {

namespace {

constexpr char kBlurb[] =
    "Measures what your NPU actually delivers —\nthroughput, accuracy and where the work ran "
    "—\non Core ML, MLX, ONNX Runtime and LiteRT.";

// Returns its argument, so it can wrap a `new` expression right inside addWidget.
ZkText* centred(ZkText* text) {
  text->setAlignment(Qt::AlignHCenter);
  return text;
}

}  // namespace

QString AboutPanel::versionLine() {
  return QString("Version %1  ·  score v%2").arg(kAppVersion, kScoreVersion);
}

QString AboutPanel::siteUrl() {
  return "https://" + QString::fromStdString(siteHost()) + "/";
}

AboutPanel::AboutPanel(AppContainer& app, QWidget* parent) : ZkPanel({}, {}, parent) {
  const ZkTokens& t = zk();
  QVBoxLayout* c = column();
  c->addWidget(centred(new ZkText("about-title", ZkType::overline(), t.dim, "ZENTRIK")));
  c->addSpacing(6);
  c->addWidget(centred(new ZkText("about-version", ZkType::tagline(), t.muted, versionLine())));
  const std::string aboutLine = app.appEnv().config.aboutLine();
  // Without an about line the row and its 4 pixels of spacing are both left out, so no double gap
  // remains.
  if (!aboutLine.empty()) {
    c->addSpacing(4);
    c->addWidget(centred(
        new ZkText("about-build", ZkType::quiet(), t.dim, QString::fromStdString(aboutLine))));
  }
  c->addSpacing(4);
  auto* keyLine = centred(new ZkText("about-install-key", ZkType::quiet(), t.dim, " "));
  c->addWidget(keyLine);
  // The answer may come after the panel was closed. The QPointer turns null when the label is
  // deleted, and the callback then does nothing.
  app.engineHost().installKeyStore([line = QPointer<ZkText>(keyLine)](std::string where) {
    if (line) line->setText("install key: " + QString::fromStdString(where));
  });
  c->addSpacing(14);
  QLabel* blurb = panelText("about-blurb", kBlurb, t.muted);
  blurb->setAlignment(Qt::AlignHCenter);
  c->addWidget(blurb);
  c->addSpacing(14);
  c->addWidget(new PanelLink("about-site", QString::fromStdString(siteHost()),
                             [] { QDesktopServices::openUrl(QUrl(siteUrl())); }),
               0, Qt::AlignHCenter);
  c->addSpacing(10);
  c->addWidget(new QuietLink("about-terms", "Terms of Use",
                             [this] { showLegal(this, kTermsTitle, termsOfUseText()); }),
               0, Qt::AlignHCenter);
  c->addSpacing(6);
  c->addWidget(new QuietLink("about-privacy", "Privacy Policy",
                             [this] { showLegal(this, kPrivacyTitle, privacyPolicyText()); }),
               0, Qt::AlignHCenter);
  c->addSpacing(6);
  c->addWidget(new QuietLink("about-licenses", "Licenses",
                             [this] {
                               // LicensesPanel's default argument is evaluated inside this
                               // factory, so the licence texts are read after a click and not each
                               // time the about panel opens.
                               showPanel(
                                   this, [] { return new LicensesPanel; }, MotionScope::find(this));
                             }),
               0, Qt::AlignHCenter);
  c->addSpacing(18);
  c->addWidget(new PanelButton("about-close", "Close", [this] { closePanel(this); }));
}

PanelRoute* showLegal(QWidget* from, const QString& title, const QString& text) {
  return showPanel(
      from,
      [title, text] {
        // The factory holds its own copies of title and text. The Close action captures the panel
        // made here and not `from`, so it closes the document and leaves the panel below open.
        auto* panel = new ZkPanel(panelOfWidth(420));
        panel->column()->addWidget(
            new LegalDocumentView(title, text, "Close", [panel] { closePanel(panel); }));
        return panel;
      },
      MotionScope::find(from));
}

}  // namespace zentrik
