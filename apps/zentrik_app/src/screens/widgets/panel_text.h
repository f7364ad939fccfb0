// The texts of a card: the letter-spaced title and body text that wraps. The prompted panels, the
// consent screen and the message bar build their texts with them.
#pragma once

#include <QColor>
#include <QLabel>
#include <QString>

namespace zentrik {

// The title: `text` letter-spaced in the overline style, `dim`.
QWidget* panelTitle(const QString& key, const QString& text);

// Body text in the quiet style, wrapping at the card's width; `text()` reads it back.
QLabel* panelText(const QString& key, const QString& text, const QColor& color);

}  // namespace zentrik
