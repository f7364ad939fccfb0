// Fitting one-line texts into fixed widths: letter-spaced captions, widths, shortening with an
// ellipsis and picking the most informative text that fits. They lay out afresh on each call, so
// painters use TextLayoutCache instead.
#pragma once

#include <QFont>
#include <QString>
#include <QStringList>

namespace zentrik {

// The text's characters joined by one blank each, so a blank becomes three ("L I V E   T O P S").
// A character outside the basic plane (a surrogate pair) stays whole.
QString tracked(const QString& text);

// The width of `text` laid out on one line in `font`.
double textWidth(const QString& text, const QFont& font);

// `text` when it fits `maxWidth`; else the longest start of it that fits with "…" after it, its
// trailing blanks removed. Never shorter than one character and "…", even when that does not fit.
// A width that is not a number fits nothing.
QString ellipsize(const QString& text, const QFont& font, double maxWidth);

// The first candidate that fits `maxWidth`; when none does, the last one ellipsized; the empty
// text for no candidates.
QString fitFirst(const QStringList& candidates, const QFont& font, double maxWidth);

}  // namespace zentrik
