/*
 * Builds a card's title and body as widgets without a parent, so the caller must place them in a
 * layout or widget that takes ownership.
 */
#include "screens/widgets/panel_text.h"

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
  // Plain text keeps markup characters in `text` visible as typed instead of being read as rich
  // text.
  label->setTextFormat(Qt::PlainText);
  label->setWordWrap(true);
  label->setFont(ZkType::quiet());
  QPalette colours = label->palette();
  colours.setColor(QPalette::WindowText, color);
  label->setPalette(colours);
  return label;
}

}  // namespace zentrik
