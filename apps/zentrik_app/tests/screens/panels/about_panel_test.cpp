// The about panel offscreen over a real data folder and the real engine host: its lines, the
// install key line once its answer comes (also when the key cannot be read), the legal documents
// and licences stacked over it, the site link, and copying the machine ID.
#include <QClipboard>
#include <QLabel>
#include <QTest>

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "engine_host_support.h"
#include "event_pump.h"
#include "panel_host.h"
#include "screens/consent/consent_link.h"
#include "screens/consent/legal_document_view.h"
#include "screens/consent/legal_texts.h"
#include "screens/panels/about_panel.h"
#include "screens/panels/license_entries.h"
#include "screens/panels/licenses_panel.h"
#include "screens/panels/machine_id.h"
#include "screens/widgets/panel_button.h"
#include "screens/widgets/text_control.h"
#include "screens/widgets/zk_text.h"
#include "site.h"
#include "state/host/app_container.h"
#include "state/host/local_engine_host.h"
#include "test_support.h"
#include "url_recorder.h"

namespace zentrik {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::TempDir;

// Fixture for the about panel: start() builds the container over the data folder and shows the
// window, then openAbout() puts the panel into it. The order matters, because the builder in
// openAbout() dereferences app when the panel is made.
class AboutTest : public ::testing::Test {
 protected:
  // Returns void because ASSERT_TRUE can only be used in a function that returns nothing. It may
  // run more than once in a test: each call replaces app with a container over the current data
  // folder.
  void start() {
    auto env = testing::devEnv(data->path(), std::nullopt);
    app = std::make_unique<AppContainer>(
        env, std::make_shared<LocalEngineHost>(env, testing::buildBin()), nullptr);
    ASSERT_TRUE(host.show());
  }
  AboutPanel* openAbout() {
    host.open([this] { return new AboutPanel(*app); }, true);
    return host.topPage<AboutPanel>();
  }
  void click(QWidget* w) { QTest::mouseClick(w, Qt::LeftButton, {}, w->rect().center()); }

  // Held by pointer so that a test can swap in a new folder between its cases. Members are
  // destroyed in reverse order, so the folder outlives both the container and the host.
  std::unique_ptr<TempDir> data = std::make_unique<TempDir>();
  std::unique_ptr<AppContainer> app;
  testing::PanelHost host;  // before the container goes
};

TEST_F(AboutTest, ItsLinesAndTheInstallKeyOnceItsAnswerComes) {
  struct Case {
    const char* name;
    bool keyFolder;       // a folder where the install key file belongs: the key cannot be read
    const char* keyLine;  // how the line begins
  };
  const Case cases[] = {
      {"a fresh data folder", false, "install key: none yet (dpapi)"},
      {"an unreadable key", true, "install key: unreadable (Cannot read file, path = '"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The old container goes before the folder it was built over. No page still refers to it, as
    // each case ends with its panel closed.
    app.reset();
    data = std::make_unique<TempDir>();
    // A folder with the key's name makes the path exist while a read of it as a file fails, which
    // gives the "unreadable" line without touching permissions.
    if (c.keyFolder) fs::create_directory(data->file("install_key"));
    start();
    AboutPanel* about = openAbout();
    ASSERT_NE(about, nullptr);
    auto* key = about->findChild<ZkText*>("about-install-key");
    ASSERT_NE(key, nullptr);
    EXPECT_EQ(key->text(), " ") << "one blank until the answer comes";
    // Taken while the line still holds its blank, and compared once the answer has replaced it: a
    // blank that reserved no height would let the lines below jump.
    const int heightBefore = key->sizeHint().height();
    // The answer arrives through the event loop, so the test turns the loop until the text is no
    // longer the blank, for at most 30 seconds.
    ASSERT_TRUE(testing::pumpUntil([&] { return key->text() != " "; }, 30s));
    // Only the beginning is compared, since the unreadable line goes on with a path inside a
    // temporary folder that differs from run to run.
    EXPECT_TRUE(key->text().startsWith(c.keyLine)) << key->text().toStdString();
    EXPECT_EQ(key->sizeHint().height(), heightBefore) << "nothing moves";

    struct Line {
      const char* key;
      QString text;
    };
    const Line lines[] = {
        {"about-title", "ZENTRIK"},
        {"about-version", "Version 3.3.0  ·  score v3.3"},
        {"about-build", "development build · local reports only"},
    };
    for (const Line& line : lines) {
      auto* text = about->findChild<ZkText*>(line.key);
      ASSERT_NE(text, nullptr) << line.key;
      EXPECT_EQ(text->text(), line.text) << line.key;
    }
    EXPECT_EQ(about->findChild<QLabel*>("about-blurb")->text(),
              "Measures what your NPU actually delivers —\nthroughput, accuracy and where the "
              "work ran —\non Core ML, MLX, ONNX Runtime and LiteRT.");
    EXPECT_EQ(about->findChild<PanelLink*>("about-site")->label(),
              QString::fromStdString(siteHost()));
    for (const char* link : {"about-terms", "about-privacy", "about-licenses"})
      EXPECT_NE(about->findChild<QuietLink*>(link), nullptr) << link;
    EXPECT_EQ(about->maxWidth(), AboutPanel::kWidth);
    // Close, whatever the key line says.
    click(about->findChild<PanelButton*>("about-close"));
    // An empty host also prepares the next case, which destroys the container this panel was built
    // on.
    EXPECT_EQ(host.route(), nullptr);
  }
}

TEST_F(AboutTest, APanelOfAProductionBuildShowsNoBuildLine) {
  // start() builds a development environment, so this test makes its own with BuildEnv::prod and
  // otherwise follows the same steps.
  auto env = testing::devEnv(data->path(), std::nullopt, {}, BuildEnv::prod);
  app = std::make_unique<AppContainer>(
      env, std::make_shared<LocalEngineHost>(env, testing::buildBin()), nullptr);
  ASSERT_TRUE(host.show());
  AboutPanel* about = openAbout();
  // The widget must be absent, not just blank. The version line found next shows that the panel
  // did build its lines, so the null here is not the result of an empty page.
  EXPECT_EQ(about->findChild<ZkText*>("about-build"), nullptr);
  EXPECT_NE(about->findChild<ZkText*>("about-version"), nullptr);
}

TEST_F(AboutTest, ALegalDocumentStacksOverItAndClosesBackToIt) {
  start();
  struct Case {
    const char* link;
    const char* title;
    const QString& text;
    Qt::Key closeKey;  // Qt::Key_unknown: the document's "Close" link
  };
  const Case cases[] = {
      {"about-terms", kTermsTitle, termsOfUseText(), Qt::Key_unknown},
      {"about-privacy", kPrivacyTitle, privacyPolicyText(), Qt::Key_Escape},
      {"about-terms", kTermsTitle, termsOfUseText(), Qt::Key_Return},
  };
  AboutPanel* about = openAbout();
  // Kept to compare after each close: getting the same route back means the about panel stayed
  // underneath and was not opened again.
  PanelRoute* aboutRoute = host.route();
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.link) + " " + std::to_string(c.closeKey));
    click(about->findChild<QuietLink*>(c.link));
    // Two routes are the about panel and the document over it. A third would mean that the
    // document of an earlier case was left open.
    ASSERT_EQ(host.layer().routes().size(), 2u);
    auto* view = host.topPage<LegalDocumentView>();
    ASSERT_NE(view, nullptr);
    EXPECT_EQ(view->objectName(), QString("legal:") + c.title);
    EXPECT_EQ(view->box()->toPlainText(), c.text);
    EXPECT_EQ(view->closeLink()->label(), "Close");
    EXPECT_EQ(host.top()->width(), 368) << "420 wide, never wider than the window";
    EXPECT_TRUE(host.route()->dismissible());
    // Key_unknown is never typed; it only selects the mouse path, so the three cases cover the
    // link, Escape and Return.
    if (c.closeKey == Qt::Key_unknown)
      click(view->closeLink());
    else
      testing::typeKey(host.window, c.closeKey);
    EXPECT_EQ(host.route(), aboutRoute);
  }
  // Each close in the loop took away the document alone, so one more Escape is needed for the
  // about panel itself.
  testing::typeKey(host.window, Qt::Key_Escape);
  EXPECT_EQ(host.route(), nullptr);
}

TEST_F(AboutTest, TheSiteLinkOpensTheHomePage) {
  start();
  // Set up before the first click, because both openings are counted below.
  testing::UrlRecorder https("https");
  AboutPanel* about = openAbout();
  auto* site = about->findChild<PanelLink*>("about-site");
  click(site);
  // The click has tried the mouse; the focus is set by hand so that Space, typed at the window,
  // reaches the link and opens the page a second time.
  site->setFocus(Qt::TabFocusReason);
  testing::typeKey(host.window, Qt::Key_Space);
  const QUrl home("https://" + QString::fromStdString(siteHost()) + "/");
  // Fatal on purpose: the two lines below index into the list.
  ASSERT_EQ(https.opened.size(), 2u);
  EXPECT_EQ(https.opened[0], home);
  EXPECT_EQ(https.opened[1], home);
  EXPECT_EQ(host.top(), about) << "the panel stays";
}

TEST_F(AboutTest, TheLicencesOfWhatTheProgramLinksEachOpeningItsText) {
  start();
  const std::vector<LicenseEntry> bundled = bundledLicenses();
  std::vector<QString> names;
  for (const LicenseEntry& entry : bundled) {
    names.push_back(entry.name);
    // A floor on the length, so that an empty text or a mere heading does not pass for a licence.
    EXPECT_GT(entry.text.size(), 100) << entry.name.toStdString();
  }
  // Names and order are both pinned, so a library added to or taken from the bundle needs a change
  // here too.
  EXPECT_EQ(names, (std::vector<QString>{"Qt 6", "OpenSSL", "libcurl", "libzip", "zlib", "PCRE2",
                                         "JSON for Modern C++", "Roboto", "JetBrains Mono",
                                         "ONNX Runtime"}));
  // Relies on ONNX Runtime being the last entry, and names its version: a change of either has to
  // be followed here.
  EXPECT_TRUE(bundled.back().text.startsWith("ONNX Runtime 1.30.0 (runtime library licensed under"))
      << bundled.back().text.left(80).toStdString();

  AboutPanel* about = openAbout();
  click(about->findChild<QuietLink*>("about-licenses"));
  auto* licenses = host.topPage<LicensesPanel>();
  ASSERT_NE(licenses, nullptr);
  EXPECT_EQ(licenses->findChild<ZkText*>("licenses-title")->text(), "Zentrik");
  EXPECT_EQ(licenses->findChild<ZkText*>("licenses-version")->text(), "3.3.0");
  PanelRoute* licensesRoute = host.route();
  // Only the two ends are opened. With the ten names above these are license-0 and license-9,
  // which ties the number in a link's key to the entry's place in the bundle.
  for (std::size_t i : {std::size_t{0}, bundled.size() - 1}) {
    auto* link = licenses->findChild<QuietLink*>(QString("license-%1").arg(i));
    ASSERT_NE(link, nullptr);
    EXPECT_EQ(link->label(), bundled[i].name);
    click(link);
    auto* view = host.topPage<LegalDocumentView>();
    ASSERT_NE(view, nullptr);
    EXPECT_EQ(view->objectName(), "legal:" + bundled[i].name);
    EXPECT_EQ(view->box()->toPlainText(), bundled[i].text);
    // Escape must close the document only and leave the licences page on top for the next link.
    testing::typeKey(host.window, Qt::Key_Escape);
    EXPECT_EQ(host.route(), licensesRoute);
  }
  click(licenses->findChild<QuietLink*>("licenses-close"));
  EXPECT_EQ(host.topPage<AboutPanel>(), about);
}

TEST(LicenseEntries, AListEndsAtItsFirstFault) {
  // Takes the place of the real file reader: one path gives no text, and any other gives a text
  // that carries its own path, so that an entry shows which file it was read from.
  const auto read = [](const QString& file) -> std::optional<QString> {
    if (file == "licenses/gone.txt") return std::nullopt;
    return "text of " + file;
  };
  struct Case {
    const char* name;
    const char* index;
    std::vector<QString> names;
  };
  // A fault ends the list but keeps the entries before it. In the case with A, a B without a file,
  // and C, the result is A alone: C is dropped although it is whole. Text that is not JSON, or not
  // a list, gives no entries.
  const Case cases[] = {
      {"a whole list",
       R"([{"name": "A", "file": "licenses/a.txt"}, {"name": "B", "file": "licenses/b.txt"}])",
       {"A", "B"}},
      {"not JSON", R"([{"name": "A", )", {}},
      {"not a list", R"({"name": "A", "file": "licenses/a.txt"})", {}},
      {"an element without its file",
       R"([{"name": "A", "file": "licenses/a.txt"}, {"name": "B"}, {"name": "C", "file": "licenses/c.txt"}])",
       {"A"}},
      {"a name that is no text", R"([{"name": 7, "file": "licenses/a.txt"}])", {}},
      {"a text that cannot be read",
       R"([{"name": "A", "file": "licenses/a.txt"}, {"name": "B", "file": "licenses/gone.txt"}])",
       {"A"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<LicenseEntry> entries = licenseEntries(QByteArray(c.index), read);
    std::vector<QString> names;
    for (const LicenseEntry& entry : entries) names.push_back(entry.name);
    EXPECT_EQ(names, c.names);
    // Several cases end with no entries, and entries[0] may not be read then.
    if (!entries.empty()) {
      EXPECT_EQ(entries[0].text, "text of licenses/a.txt");
    }
  }
}

TEST(CopyMachineId, TwiceGivesOneTextTheIdentitysMachineId) {
  TempDir data;
  AppContainer app(testing::devEnv(data.path(), std::nullopt), nullptr, nullptr);
  // The clipboard gets a different text before each copy. A copy that did nothing would leave
  // "before" or "between" there, and the comparisons below would fail.
  QGuiApplication::clipboard()->setText("before");
  copyMachineId(app);
  const QString first = QGuiApplication::clipboard()->text();
  QGuiApplication::clipboard()->setText("between");
  copyMachineId(app);
  EXPECT_EQ(QGuiApplication::clipboard()->text(), first);
  EXPECT_EQ(first.toStdString(), app.appEnv().identity().at("machine_id").get<std::string>());
  // The form is 32 characters, with letters from a to f in lower case only; an upper-case A would
  // fail the loop below.
  EXPECT_EQ(first.size(), 32);
  for (QChar ch : first)
    EXPECT_TRUE(ch.isDigit() || (ch >= 'a' && ch <= 'f')) << first.toStdString();
}

}  // namespace
}  // namespace zentrik
