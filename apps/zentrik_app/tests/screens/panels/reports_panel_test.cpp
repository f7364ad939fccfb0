// The reports panel offscreen over a real data folder: a run with a report page, a run whose
// record and pages are gone, a run of an older score version, newest first; a link that renders
// the page from the record and opens it through the desktop's opener; the column scrolling once
// it is taller than 320 pixels; and no runs at all.
#include <QScrollBar>
#include <QTest>

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "engine_host_support.h"
#include "panel_host.h"
#include "record_fixture.h"
#include "run/history.h"
#include "run/results.h"
#include "screens/app/open_report_file.h"
#include "screens/panels/reports_panel.h"
#include "screens/theme/tokens.h"
#include "screens/widgets/scroll_column.h"
#include "screens/widgets/text_control.h"
#include "screens/widgets/zk_text.h"
#include "state/history/report_lookup.h"
#include "state/host/app_container.h"
#include "test_support.h"
#include "url_recorder.h"

namespace zentrik {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// A history entry of a run saved as `version` whose record file is at `path`.
Json entryOf(const std::string& id, const std::string& created, double score,
             const std::string& version, const std::string& path) {
  return Json{{"id", id},
              {"created", created},
              {"score", score},
              {"score_role", "cpu"},
              {"score_precision", "fp32"},
              {"quick", false},
              {"score_version", version},
              {"comparable", true},
              {"path", path}};
}

class ReportsTest : public ::testing::Test {
 protected:
  void start() {
    app = std::make_unique<AppContainer>(testing::devEnv(data.path(), std::nullopt), nullptr,
                                         nullptr);
    ASSERT_TRUE(host.show());
  }
  ReportsPanel* openReports() {
    host.open(
        [this] {
          return new ReportsPanel(*app, [this](const Json& run) {
            opened.push_back(run);
            if (const auto page = reportFor(run, data.path())) openReportFile(*page);
          });
        },
        true);
    return host.topPage<ReportsPanel>();
  }
  // The saved run of the report tests' record: its record file and history entry.
  Json saveRun() {
    testing::RecordInput in;
    in.targets = {testing::makeTarget("cpu", "cpu", "CPU", {"cpu", "AMD Ryzen 9 7950X", ""})};
    in.entries = Json::array({testing::entryOf("onnxruntime:cpu", "cpu", "gemm_4096x4096x8", "fp32",
                                               testing::statsOf(4.0, 270, 0.01))});
    saveRecord(testing::recordOf(in), data.path(), true);
    return loadHistory(data.path()).back();
  }

  TempDir data;
  std::unique_ptr<AppContainer> app;
  testing::PanelHost host;
  std::vector<Json> opened;
};

TEST_F(ReportsTest, RunsNewestFirstLinksForReportsAndDimmedLinesForTheRest) {
  // Oldest first in the file: an older version's run with a page, a run whose record is gone,
  // then a saved run with its record and no page yet.
  fs::create_directories(data.file("reports"));
  testing::writeBytes(data.file("reports/20260101-000000_bbbbbbbb.html"), "<html></html>");
  appendHistory(entryOf("bbbbbbbb-older", "2026-01-01T00:00:00+0000", 7.25, "3.2",
                        data.file("results/gone-b.json")),
                data.path());
  appendHistory(entryOf("aaaaaaaa-gone", "2026-02-01T00:00:00+0000", 9.5, "3.3",
                        data.file("results/gone-a.json")),
                data.path());
  const Json saved = saveRun();
  const std::string savedId = saved.at("id");
  start();
  ReportsPanel* panel = openReports();
  ASSERT_NE(panel, nullptr);
  EXPECT_EQ(panel->findChild<ZkText*>("reports-title")->text(), "R E P O R T S");
  EXPECT_EQ(panel->maxWidth(), 460);

  struct Row {
    std::string id;
    bool link;
    QString text;
  };
  const Json gone = loadHistory(data.path()).at(1);
  const Json older = loadHistory(data.path()).at(0);
  const std::vector<Row> rows = {
      {savedId, true, QString::fromStdString(reportLine(saved))},
      {"aaaaaaaa-gone", false,
       QString::fromStdString(reportLine(gone)) + "  ·  report unavailable"},
      {"bbbbbbbb-older", true, QString::fromStdString(reportLine(older))},
  };
  EXPECT_TRUE(rows[2].text.endsWith("score v3.2"));
  int lastTop = -1;
  const QColor dimmed = toQColor(lerpColor(zk().bg.rgba(), zk().dim.rgba(), 0.6));
  for (const Row& row : rows) {
    SCOPED_TRACE(row.id);
    QWidget* w;
    if (row.link) {
      auto* link = panel->findChild<QuietLink*>(QString::fromStdString("report-" + row.id));
      ASSERT_NE(link, nullptr);
      EXPECT_EQ(link->label(), row.text);
      w = link;
    } else {
      EXPECT_EQ(panel->findChild<QuietLink*>(QString::fromStdString("report-" + row.id)), nullptr);
      auto* text = panel->findChild<ZkText*>(QString::fromStdString("unavailable-" + row.id));
      ASSERT_NE(text, nullptr);
      EXPECT_EQ(text->text(), row.text);
      EXPECT_EQ(text->color(), dimmed);
      w = text;
    }
    const int top = w->mapTo(panel, QPoint(0, 0)).y();
    EXPECT_GT(top, lastTop);
    lastTop = top;
  }

  // The saved run's link renders its page from the record and opens it; the panel stays.
  testing::UrlRecorder files("file");
  auto* link = panel->findChild<QuietLink*>(QString::fromStdString("report-" + savedId));
  QTest::mouseClick(link, Qt::LeftButton, {}, link->rect().center());
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_EQ(opened[0].at("id"), savedId);
  ASSERT_EQ(files.opened.size(), 1u);
  const std::string page = files.opened[0].toLocalFile().toStdString();
  EXPECT_EQ(fs::path(page).parent_path(), fs::absolute(data.file("reports")));
  EXPECT_TRUE(page.ends_with("_" + savedId.substr(0, 8) + ".html")) << page;
  EXPECT_TRUE(fs::is_regular_file(page));
  EXPECT_EQ(host.topPage<ReportsPanel>(), panel);
  // From the keyboard the older run's link opens its page as it is.
  auto* olderLink = panel->findChild<QuietLink*>("report-bbbbbbbb-older");
  olderLink->setFocus(Qt::TabFocusReason);
  testing::typeKey(host.window, Qt::Key_Space);
  ASSERT_EQ(files.opened.size(), 2u);
  EXPECT_EQ(files.opened[1].toLocalFile().toStdString(),
            fs::absolute(data.file("reports/20260101-000000_bbbbbbbb.html")).string());
  // Escape closes the panel.
  testing::typeKey(host.window, Qt::Key_Escape);
  EXPECT_EQ(host.route(), nullptr);
}

TEST_F(ReportsTest, TheColumnScrollsOnceTallerThan320) {
  struct Case {
    int runs;
    bool scrolls;
  };
  ASSERT_TRUE(host.show());
  for (const Case& c : {Case{3, false}, Case{40, true}}) {
    SCOPED_TRACE(c.runs);
    TempDir fresh;
    for (int i = 0; i < c.runs; ++i)
      appendHistory(entryOf("cccccccc-" + std::to_string(i), "2026-02-01T00:00:00+0000", i, "3.3",
                            fresh.file("gone.json")),
                    fresh.path());
    AppContainer here(testing::devEnv(fresh.path(), std::nullopt), nullptr, nullptr);
    host.open([&here] { return new ReportsPanel(here, [](const Json&) {}); }, true);
    auto* list = host.find<ScrollColumn>("reports-list");
    ASSERT_NE(list, nullptr);
    QCoreApplication::processEvents();
    EXPECT_EQ(list->scrolls(), c.scrolls);
    if (c.scrolls) {
      EXPECT_EQ(list->height(), ReportsPanel::kListHeight);
      EXPECT_GT(list->verticalScrollBar()->maximum(), 0);
    } else {
      EXPECT_LT(list->height(), ReportsPanel::kListHeight);
      EXPECT_EQ(list->verticalScrollBar()->maximum(), 0);
    }
    closePanel(host.home);
  }
}

TEST_F(ReportsTest, NoRecordedRunsYet) {
  start();
  ReportsPanel* panel = openReports();
  auto* none = panel->findChild<ZkText*>("reports-none");
  ASSERT_NE(none, nullptr);
  EXPECT_EQ(none->text(), "no recorded runs yet");
  EXPECT_EQ(none->color(), zk().dim);
  EXPECT_EQ(panel->findChild<ScrollColumn*>(), nullptr);
  auto* close = panel->findChild<QuietLink*>("reports-close");
  QTest::mouseClick(close, Qt::LeftButton, {}, close->rect().center());
  EXPECT_EQ(host.route(), nullptr);
}

}  // namespace
}  // namespace zentrik
