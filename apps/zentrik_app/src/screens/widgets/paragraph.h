// Body text of more than one line (the consent screen's explanation, the about panel's blurb):
// a label that wraps at its width, in a style and colour of the palette, blind to the pointer.
#pragma once

#include <QColor>
#include <QFont>
#include <QLabel>
#include <QString>

namespace zentrik {

QLabel* paragraph(const QString& key, const QString& text, const QFont& style,
                  const QColor& color, Qt::Alignment alignment = Qt::AlignLeft);

}  // namespace zentrik
