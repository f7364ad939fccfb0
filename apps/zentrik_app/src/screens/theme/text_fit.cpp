/*
 * Measures one-line texts with QFontMetricsF and shortens those that are too wide. fitFirst tries
 * its candidates in the given order and passes the last one to ellipsize when none fits. ellipsize
 * drops characters from the end until the rest and the ellipsis fit together, stepping through
 * withoutLast so that no surrogate pair is split.
 */
#include "screens/theme/text_fit.h"

#include <QFontMetricsF>

namespace zentrik {

namespace {

bool fits(double width, double maxWidth) {
  return width <= maxWidth;
}  // false for NaN

// The length of `text` without its last character (a surrogate pair counts as one).
qsizetype withoutLast(const QString& text) {
  // Empty text gives -1, so severalCharacters is false for it and the loop in ellipsize ends at
  // once.
  qsizetype n = text.size() - 1;
  if (n > 0 && text.at(n).isLowSurrogate() && text.at(n - 1).isHighSurrogate()) --n;
  return n;
}

// Whether `text` holds more than one character.
bool severalCharacters(const QString& text) {
  return withoutLast(text) > 0;
}

}  // namespace

QString tracked(const QString& text) {
  QString out;
  out.reserve(text.size() * 2);
  for (qsizetype i = 0; i < text.size(); ++i) {
    if (i > 0 && !(text.at(i).isLowSurrogate() && text.at(i - 1).isHighSurrogate()))
      out.append(QLatin1Char(' '));
    out.append(text.at(i));
  }
  return out;
}

double textWidth(const QString& text, const QFont& font) {
  return QFontMetricsF(font).horizontalAdvance(text);
}

QString ellipsize(const QString& text, const QFont& font, double maxWidth) {
  const QFontMetricsF metrics(font);
  if (fits(metrics.horizontalAdvance(text), maxWidth)) return text;
  const QString ellipsis(QChar(0x2026));
  QString kept = text;
  while (severalCharacters(kept) && !fits(metrics.horizontalAdvance(kept + ellipsis), maxWidth))
    kept.truncate(withoutLast(kept));
  // Blanks left at the cut are dropped: "Total load" cut to "Total " becomes "Total…", and a text
  // of blanks that is too wide becomes "…" alone.
  qsizetype end = kept.size();
  while (end > 0 && kept.at(end - 1).isSpace()) --end;
  kept.truncate(end);
  return kept + ellipsis;
}

QString fitFirst(const QStringList& candidates, const QFont& font, double maxWidth) {
  if (candidates.isEmpty()) return QString();
  const QFontMetricsF metrics(font);
  for (const QString& candidate : candidates) {
    if (fits(metrics.horizontalAdvance(candidate), maxWidth)) return candidate;
  }
  return ellipsize(candidates.last(), font, maxWidth);
}

}  // namespace zentrik
