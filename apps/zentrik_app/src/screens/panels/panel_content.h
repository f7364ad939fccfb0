// What the prompted panels share: the letter-spaced title, body text that wraps, and replacing a
// card's content when the state it shows changes.
#pragma once

#include <QColor>
#include <QLabel>
#include <QString>

#include <vector>

#include "screens/panels/zk_panel.h"

namespace zentrik {

// The title: `text` letter-spaced in the overline style, `dim`.
QWidget* panelTitle(const QString& key, const QString& text);

// Body text in the quiet style, wrapping at the card's width; `text()` reads it back.
QLabel* panelText(const QString& key, const QString& text, const QColor& color);

// One row of a card: a widget, or (without one) `gap` pixels of room.
struct PanelRow {
  QWidget* widget = nullptr;
  Qt::Alignment alignment = {};
  int gap = 0;
};

// Replaces the card's content by `rows`, top to bottom. The old widgets lose their keys and are
// hidden at once and deleted after the current event, so a control may rebuild the card from its
// own action.
void replaceContent(ZkPanel& panel, const std::vector<PanelRow>& rows);

}  // namespace zentrik
