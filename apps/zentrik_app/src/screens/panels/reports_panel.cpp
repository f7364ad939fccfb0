#include "screens/panels/reports_panel.h"

#include <QPainter>
#include <QVBoxLayout>

#include "screens/panels/panel_content.h"
#include "screens/panels/panel_width.h"
#include "screens/panels/show_panel.h"
#include "screens/theme/text_fit.h"
#include "screens/theme/text_layout_cache.h"
#include "screens/theme/tokens.h"
#include "screens/theme/type.h"
#include "screens/widgets/scroll_column.h"
#include "screens/widgets/text_control.h"
#include "screens/widgets/zk_text.h"
#include "state/history/report_lookup.h"
#include "state/host/app_container.h"

namespace zentrik {

namespace {

// A run's line shortened with "…" to the width the card gives it (the window may be narrower
// than the card); the whole line stays its name for assistive technology.
class ShortenedLine {
 public:
  const QString& shown(const QString& line, int width) {
    if (width != width_) {
      width_ = width;
      shown_ = ellipsize(line, ZkType::quiet(), width);
    }
    return shown_;
  }

 private:
  int width_ = -1;
  QString shown_;
};

void paintLine(QWidget* w, const QString& text, const QColor& color) {
  const CachedText& line = TextLayoutCache::shared().of(text, ZkType::quiet());
  QPainter painter(w);
  line.paint(painter, QPointF(0, (w->height() - line.size().height()) / 2), color);
}

// A run with a report: a quiet link.
class RunLink : public QuietLink {
 public:
  using QuietLink::QuietLink;
  QSize minimumSizeHint() const override { return QSize(0, sizeHint().height()); }

 protected:
  void paintEvent(QPaintEvent*) override {
    paintLine(this, line_.shown(label(), width()), labelColor());
  }

 private:
  ShortenedLine line_;
};

// A run without one: a dimmed line.
class RunLine : public ZkText {
 public:
  using ZkText::ZkText;

 protected:
  void paintEvent(QPaintEvent*) override { paintLine(this, line_.shown(text(), width()), color()); }

 private:
  ShortenedLine line_;
};

}  // namespace

ReportsPanel::ReportsPanel(AppContainer& app, OnOpen onOpen, QWidget* parent)
    : ZkPanel(panelOfWidth(kWidth), {}, parent) {
  const ZkTokens& t = zk();
  QVBoxLayout* c = column();
  c->addWidget(panelTitle("reports-title", "REPORTS"));
  c->addSpacing(14);

  const std::string& dataDir = app.appEnv().dataDir;
  const Json runs = reportRuns(dataDir);
  if (runs.empty()) {
    c->addWidget(new ZkText("reports-none", ZkType::quiet(), t.dim, "no recorded runs yet"));
  } else {
    auto* list = new ScrollColumn(kListHeight);
    list->setObjectName("reports-list");
    const QColor unavailable = toQColor(lerpColor(t.bg.rgba(), t.dim.rgba(), kUnavailableShade));
    for (const Json& run : runs) {
      const QString line = QString::fromStdString(reportLine(run));
      const Json* id = zentrik::find(run, "id");
      const QString runId = QString::fromStdString(id ? asString(*id).value_or("") : "");
      if (hasReport(run, dataDir)) {
        auto* link = new RunLink("report-" + runId, line, [onOpen, run] { onOpen(run); });
        link->setSizePolicy(QSizePolicy::Maximum, QSizePolicy::Fixed);
        list->rows()->addWidget(link, 0, Qt::AlignLeft);
      } else {
        list->rows()->addWidget(new RunLine("unavailable-" + runId, ZkType::quiet(), unavailable,
                                            line + "  ·  report unavailable"));
      }
      list->rows()->addSpacing(6);
    }
    c->addWidget(list);
  }
  c->addSpacing(12);
  c->addWidget(new QuietLink("reports-close", "Close", [this] { closePanel(this); }), 0,
               Qt::AlignLeft);
}

}  // namespace zentrik
