/*
 * Lists the recorded runs, one row each, and fills the list in steps. The constructor loads the
 * runs and adds the first rows; if more remain, `addMoreRows` adds a batch per timer turn and
 * books the next one until `rowsComplete`, then emits `rowsFilled`. `rowsAdded_` is the cursor
 * through `runs_`, which must not change meanwhile. The row classes give their base the full text
 * but paint what `reportRowText` makes of it at the current width.
 */
#include "screens/panels/reports_panel.h"

#include <QPainter>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>
#include <utility>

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

// The text a row paints at `width`: its line shortened with "…" so that `state` (a run's
// "  ·  report unavailable", kept whole) still fits after it. The whole text stays the row's
// name for assistive technology.
class ShortenedLine {
 public:
  ShortenedLine(QString line, QString state) : line_(std::move(line)), state_(std::move(state)) {}

  const QString& shown(int width) {
    // The text is measured again only when the width changes, so other repaints reuse `shown_`.
    // The font is the same throughout, which leaves the width as the only thing to compare.
    if (width != width_) {
      width_ = width;
      shown_ = reportRowText(line_, state_, width);
    }
    return shown_;
  }

 private:
  QString line_;
  QString state_;
  // No widget has this width, so the first paint works the text out.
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
  RunLink(const QString& key, const QString& line, std::function<void()> onTap)
      : QuietLink(key, line, std::move(onTap)), line_(line, {}) {}
  // A minimum width of 0 lets the layout make the row narrower than its size hint; painting then
  // shortens the line to fit.
  QSize minimumSizeHint() const override { return QSize(0, sizeHint().height()); }

 protected:
  void paintEvent(QPaintEvent*) override { paintLine(this, line_.shown(width()), labelColor()); }

 private:
  ShortenedLine line_;
};

// A run without one: a dimmed line.
class RunLine : public ZkText {
 public:
  RunLine(const QString& key, const QColor& color, const QString& line, const QString& state)
      : ZkText(key, ZkType::quiet(), color, line + state), line_(line, state) {}

 protected:
  void paintEvent(QPaintEvent*) override { paintLine(this, line_.shown(width()), color()); }

 private:
  ShortenedLine line_;
};

}  // namespace

QString reportRowText(const QString& line, const QString& state, int width) {
  const QFont& font = ZkType::quiet();
  if (state.isEmpty() || textWidth(line + state, font) <= width)
    return ellipsize(line + state, font, width);
  return ellipsize(line, font, width - textWidth(state, font)) + state;
}

ReportsPanel::ReportsPanel(AppContainer& app, OnOpen onOpen, QWidget* parent)
    : ZkPanel(panelOfWidth(kWidth), {}, parent),
      onOpen_(std::move(onOpen)),
      runs_(reportRuns(app.appEnv().dataDir)),
      index_(app.appEnv().dataDir) {
  const ZkTokens& t = zk();
  QVBoxLayout* c = column();
  c->addWidget(panelTitle("reports-title", "REPORTS"));
  c->addSpacing(14);
  if (runs_.empty()) {
    c->addWidget(new ZkText("reports-none", ZkType::quiet(), t.dim, "no recorded runs yet"));
  } else {
    list_ = new ScrollColumn(kListHeight);
    list_->setObjectName("reports-list");
    c->addWidget(list_);
    // The rows the column shows at first come with the panel; the rest follow a batch per turn of
    // the event loop, so a long history neither holds the panel back nor freezes the window.
    addRows(kFirstRows);
    // With 100 runs there are 24 rows now, 72 after one turn and 100 after the next, followed by
    // `rowsFilled`. With 24 or fewer no timer is set and the signal is not emitted, so ask
    // `rowsComplete` before waiting for it. The panel is the timer's context, so a pending call is
    // dropped if the panel is deleted.
    if (!rowsComplete()) QTimer::singleShot(0, this, [this] { addMoreRows(); });
  }
  c->addSpacing(12);
  c->addWidget(new QuietLink("reports-close", "Close", [this] { closePanel(this); }), 0,
               Qt::AlignLeft);
}

bool ReportsPanel::rowsComplete() const {
  return rowsAdded_ >= runs_.size();
}

void ReportsPanel::addMoreRows() {
  addRows(kRowsPerTurn);
  if (rowsComplete())
    emit rowsFilled();
  else
    QTimer::singleShot(0, this, [this] { addMoreRows(); });
}

void ReportsPanel::addRows(size_t count) {
  const ZkTokens& t = zk();
  const QColor unavailable = toQColor(lerpColor(t.bg.rgba(), t.dim.rgba(), kUnavailableShade));
  // The end is fixed before the loop because `rowsAdded_` moves with each row; the minimum cuts
  // the last batch to the runs left.
  for (const size_t end = std::min(runs_.size(), rowsAdded_ + count); rowsAdded_ < end;
       ++rowsAdded_) {
    const Json& run = runs_[rowsAdded_];
    const QString line = QString::fromStdString(reportLine(run));
    // Qualified because inside a widget class a plain `find` would mean QWidget's own member.
    const Json* id = zentrik::find(run, "id");
    // A run without a text id still gets its row, with the bare prefix as its key.
    const QString runId = QString::fromStdString(id ? asString(*id).value_or("") : "");
    if (index_.hasReport(run)) {
      // The action holds its own copy of the run.
      auto* link = new RunLink("report-" + runId, line, [this, run] { onOpen_(run); });
      // The link may shrink but does not grow past its size hint, so a short line is not clickable
      // across the whole column.
      link->setSizePolicy(QSizePolicy::Maximum, QSizePolicy::Fixed);
      list_->rows()->addWidget(link, 0, Qt::AlignLeft);
    } else {
      list_->rows()->addWidget(
          new RunLine("unavailable-" + runId, unavailable, line, "  ·  report unavailable"));
    }
    list_->rows()->addSpacing(6);
  }
}

}  // namespace zentrik
