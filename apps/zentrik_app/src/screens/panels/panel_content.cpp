#include "screens/panels/panel_content.h"

#include <QVBoxLayout>

namespace zentrik {

void replaceContent(ZkPanel& panel, const std::vector<PanelRow>& rows) {
  QVBoxLayout* column = panel.column();
  while (QLayoutItem* item = column->takeAt(0)) {
    if (QWidget* old = item->widget()) {
      // Gone for whoever looks the card's controls up by key, though alive until it returns.
      old->setObjectName(QString());
      old->hide();
      old->deleteLater();
    }
    delete item;
  }
  for (const PanelRow& row : rows) {
    if (row.widget) {
      column->addWidget(row.widget, 0, row.alignment);
    } else {
      column->addSpacing(row.gap);
    }
  }
}

}  // namespace zentrik
