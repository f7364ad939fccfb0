#include "screens/panels/panel_content.h"

#include <QVBoxLayout>

#include "screens/theme/text_fit.h"
#include "screens/theme/tokens.h"
#include "screens/theme/type.h"
#include "screens/widgets/zk_text.h"

namespace zentrik {

QWidget* panelTitle(const QString& key, const QString& text) {
  return new ZkText(key, ZkType::overline(), zk().dim, tracked(text));
}

QLabel* panelText(const QString& key, const QString& text, const QColor& color) {
  auto* label = new QLabel(text);
  label->setObjectName(key);
  label->setTextFormat(Qt::PlainText);
  label->setWordWrap(true);
  label->setFont(ZkType::quiet());
  QPalette colours = label->palette();
  colours.setColor(QPalette::WindowText, color);
  label->setPalette(colours);
  return label;
}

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
