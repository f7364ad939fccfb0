/*
 * Builds a plain-text wrapping label that has no parent yet; whoever calls places it and so gives
 * it an owner.
 */
#include "screens/widgets/paragraph.h"

namespace zentrik {

QLabel* paragraph(const QString& key, const QString& text, const QFont& style,
                  const QColor& color, Qt::Alignment alignment) {
  auto* label = new QLabel(text);
  label->setObjectName(key);
  label->setTextFormat(Qt::PlainText);
  label->setWordWrap(true);
  label->setFont(style);
  // Callers choose the horizontal side only: the top is added here, so a box taller than the text
  // leaves its spare room below.
  label->setAlignment(alignment | Qt::AlignTop);
  label->setAttribute(Qt::WA_TransparentForMouseEvents);
  QPalette colours = label->palette();
  colours.setColor(QPalette::WindowText, color);
  label->setPalette(colours);
  return label;
}

}  // namespace zentrik
