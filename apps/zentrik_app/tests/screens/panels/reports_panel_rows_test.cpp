// The reports panel over a long history, offscreen: with 2,000 recorded runs it is shown with its
// first rows and fills the rest as the event loop turns, listing the reports folder once and
// opening no record file (the kernel's own count of opens, through inotify); and a row that does
// not fit the 368-pixel window paints its line shortened and its state whole.
#include <QImage>
#include <QPainter>
#include <QRegularExpression>
#include <QSet>
#include <QSignalSpy>
#include <QTest>

#include <gtest/gtest.h>

#include <sys/inotify.h>
#include <unistd.h>

#include <climits>
#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include "base/atomic_write.h"
#include "engine_host_support.h"
#include "json/pyjson.h"
#include "panel_host.h"
#include "run/results.h"
#include "screens/panels/reports_panel.h"
#include "screens/theme/text_fit.h"
#include "screens/theme/text_layout_cache.h"
#include "screens/theme/tokens.h"
#include "screens/theme/type.h"
#include "screens/widgets/text_control.h"
#include "screens/widgets/zk_text.h"
#include "state/history/report_lookup.h"
#include "state/host/app_container.h"
#include "test_support.h"

namespace zentrik {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// The opens the kernel reports in one folder, by name ("" for the folder itself), from the
// watch's start.
class OpenCount {
 public:
  explicit OpenCount(const std::string& folder) : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    watch_ = ::inotify_add_watch(fd_, folder.c_str(), IN_OPEN);
  }
  ~OpenCount() { ::close(fd_); }
  bool watching() const { return fd_ >= 0 && watch_ >= 0; }

  // Reads the events so far into the counts.
  const std::map<std::string, int>& counts() {
    alignas(inotify_event) char buffer[64 * (sizeof(inotify_event) + NAME_MAX + 1)];
    for (ssize_t n; (n = ::read(fd_, buffer, sizeof buffer)) > 0;) {
      for (char* at = buffer; at < buffer + n;) {
        const auto* event = reinterpret_cast<const inotify_event*>(at);
        ++counts_[event->len > 0 ? std::string(event->name) : std::string()];
        at += sizeof(inotify_event) + event->len;
      }
    }
    return counts_;
  }
  int total() {
    int sum = 0;
    for (const auto& [name, count] : counts()) sum += count;
    return sum;
  }

 private:
  int fd_;
  int watch_ = -1;
  std::map<std::string, int> counts_;
};

class ReportsRowsTest : public ::testing::Test {
 protected:
  void start() {
    app = std::make_unique<AppContainer>(testing::devEnv(data.path(), std::nullopt), nullptr,
                                         nullptr);
    ASSERT_TRUE(host.show());
  }
  ReportsPanel* openReports() {
    host.open([this] { return new ReportsPanel(*app, [](const Json&) {}); }, true);
    return host.topPage<ReportsPanel>();
  }

  TempDir data;
  std::unique_ptr<AppContainer> app;
  testing::PanelHost host;
};

TEST_F(ReportsRowsTest, TwoThousandRunsShowAtOnceAndFillAsTheEventLoopTurns) {
  constexpr int kRuns = 2000;
  fs::create_directories(data.file("results"));
  fs::create_directories(data.file("reports"));
  Json history = Json::array();
  for (int i = 0; i < kRuns; ++i) {
    const std::string id = uuid4();
    const std::string name = "20260301-" + std::to_string(100000 + i) + "_" + id.substr(0, 8);
    const std::string record = data.file("results/" + name + ".json");
    testing::writeBytes(record, "{}");
    if (i % 2 == 0) testing::writeBytes(data.file("reports/" + name + ".html"), "<html></html>");
    history.push_back(Json{{"id", id},
                           {"created", "2026-03-01T14:05:09+0100"},
                           {"score", 1.0 + i},
                           {"score_version", "3.3"},
                           {"path", i % 4 == 1 ? data.file("results/gone.json") : record}});
  }
  testing::writeBytes(data.file("history_v2.json"), pyJsonDumps(history, {.indent = 1}));
  start();
  OpenCount inData(data.path());
  OpenCount inResults(data.file("results"));
  OpenCount inReports(data.file("reports"));
  ASSERT_TRUE(inData.watching() && inResults.watching() && inReports.watching());

  ReportsPanel* panel = openReports();
  ASSERT_NE(panel, nullptr);
  // Shown before its rows are all made: the first ones, newest first.
  EXPECT_FALSE(panel->rowsComplete());
  const int first = panel->findChildren<QuietLink*>(QRegularExpression("^report-")).size() +
                    panel->findChildren<ZkText*>(QRegularExpression("^unavailable-")).size();
  EXPECT_EQ(first, static_cast<int>(ReportsPanel::kFirstRows));
  const std::string newest = history.back().at("id");
  EXPECT_NE(panel->findChild<QuietLink*>(QString::fromStdString("report-" + newest)), nullptr);

  QSignalSpy filled(panel, &ReportsPanel::rowsFilled);
  ASSERT_TRUE(filled.wait(60000));
  EXPECT_TRUE(panel->rowsComplete());
  QSet<QString> keys;
  for (const QuietLink* link : panel->findChildren<QuietLink*>()) keys.insert(link->objectName());
  for (const ZkText* text : panel->findChildren<ZkText*>()) keys.insert(text->objectName());
  int links = 0;
  int unavailable = 0;
  for (const Json& run : history) {
    const QString id = QString::fromStdString(run.at("id").get<std::string>());
    links += keys.contains("report-" + id);
    unavailable += keys.contains("unavailable-" + id);
  }
  // Every run with a page or an existing record is a link; one in four (none of them with a
  // page) has lost its record.
  EXPECT_EQ(links, kRuns - kRuns / 4);
  EXPECT_EQ(unavailable, kRuns / 4);
  // One read of the history and one listing of the reports folder for all 2,000 rows; no record
  // file and no page is opened.
  EXPECT_EQ(inData.counts().at("history_v2.json"), 1);
  EXPECT_EQ(inData.counts().at("reports"), 1);
  EXPECT_EQ(inResults.total(), 0);
  EXPECT_EQ(inReports.total(), 1) << "the folder itself, for its listing";
}

TEST_F(ReportsRowsTest, ARowTooLongForTheWindowPaintsItsLineShortenedAndItsStateWhole) {
  const std::string id = "aaaaaaaa-0000-4000-8000-000000000000";
  testing::writeBytes(data.file("history_v2.json"),
                      pyJsonDumps(Json::array({Json{{"id", id},
                                                    {"created", "2026-03-01T14:05:09+0100"},
                                                    {"score", 123.456},
                                                    {"score_role", "npu"},
                                                    {"score_precision", "int8"},
                                                    {"quick", true},
                                                    {"score_version", "3.1"},
                                                    {"path", data.file("results/gone.json")}}}),
                                  {.indent = 1}));
  start();
  ReportsPanel* panel = openReports();
  ASSERT_NE(panel, nullptr);
  auto* row = panel->findChild<ZkText*>(QString::fromStdString("unavailable-" + id));
  ASSERT_NE(row, nullptr);
  QCoreApplication::processEvents();
  const QString line = QString::fromStdString(reportLine(reportRuns(data.path()).at(0)));
  const QString state = "  ·  report unavailable";
  EXPECT_EQ(row->text(), line + state);
  // The 368-pixel window is narrower than the card: the whole line does not fit its row.
  ASSERT_GT(textWidth(line + state, ZkType::quiet()), row->width());
  const QString shown = reportRowText(line, state, row->width());
  EXPECT_TRUE(shown.endsWith("…" + state)) << shown.toStdString();
  EXPECT_LE(textWidth(shown, ZkType::quiet()), row->width());

  // What the row paints is that text, not the whole line cut at its end.
  const auto painted = [row](const QString& text) {
    QImage image(row->size(), QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    const CachedText& laid = TextLayoutCache::shared().of(text, ZkType::quiet());
    laid.paint(painter, QPointF(0, (row->height() - laid.size().height()) / 2), row->color());
    return image;
  };
  QImage grabbed(row->size(), QImage::Format_ARGB32_Premultiplied);
  grabbed.fill(Qt::transparent);
  row->render(&grabbed, QPoint(), QRegion(), QWidget::DrawChildren);
  EXPECT_EQ(grabbed, painted(shown));
  EXPECT_NE(grabbed, painted(ellipsize(line + state, ZkType::quiet(), row->width())));
}

}  // namespace
}  // namespace zentrik
