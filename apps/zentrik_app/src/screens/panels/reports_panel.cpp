#include "screens/panels/reports_panel.h"

#include <QVBoxLayout>

#include "screens/panels/panel_width.h"
#include "screens/panels/show_panel.h"
#include "screens/theme/text_fit.h"
#include "screens/theme/tokens.h"
#include "screens/theme/type.h"
#include "screens/widgets/scroll_column.h"
#include "screens/widgets/text_control.h"
#include "screens/widgets/zk_text.h"
#include "state/app_container.h"
#include "state/report_lookup.h"

namespace zentrik {

ReportsPanel::ReportsPanel(AppContainer& app, OnOpen onOpen, QWidget* parent)
    : ZkPanel(panelOfWidth(kWidth), {}, parent) {
  const ZkTokens& t = zk();
  QVBoxLayout* c = column();
  c->addWidget(new ZkText("reports-title", ZkType::overline(), t.dim, tracked("REPORTS")));
  c->addSpacing(14);

  const std::string& dataDir = app.appEnv().dataDir;
  const Json runs = reportRuns(dataDir);
  if (runs.empty()) {
    c->addWidget(new ZkText("reports-none", ZkType::quiet(), t.dim, "no recorded runs yet"));
  } else {
    auto* list = new ScrollColumn(kListHeight);
    list->setObjectName("reports-list");
    const QColor unavailable = toQColor(lerpColor(t.bg.rgba(), t.dim.rgba(), kUnavailableShade));
    // Lines longer than the card are shortened; the whole line stays the control's name.
    const QMargins margins = c->contentsMargins();
    const double room = kWidth - margins.left() - margins.right() - 12;
    for (const Json& run : runs) {
      const QString line = QString::fromStdString(reportLine(run));
      const Json* id = zentrik::find(run, "id");
      const QString runId = QString::fromStdString(id ? asString(*id).value_or("") : "");
      if (hasReport(run, dataDir)) {
        auto* link = new QuietLink("report-" + runId, ellipsize(line, ZkType::quiet(), room),
                                   [onOpen, run] { onOpen(run); });
        link->setAccessibleName(line);
        list->rows()->addWidget(link, 0, Qt::AlignLeft);
      } else {
        const QString dimmed = line + "  ·  report unavailable";
        auto* text = new ZkText("unavailable-" + runId, ZkType::quiet(), unavailable,
                                ellipsize(dimmed, ZkType::quiet(), room));
        text->setAccessibleName(dimmed);
        list->rows()->addWidget(text);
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
