// The palette as Qt colours, the dark theme built from it, and the conversion every painter uses.
// The colours themselves live in state/palette.h, shared with the state holders.
#pragma once

#include <QColor>
#include <QPalette>

#include <optional>
#include <string_view>

#include "state/home/palette.h"

class QApplication;

namespace zentrik {

// An ARGB palette integer (0xAARRGGBB) as a QColor.
inline QColor toQColor(Argb argb) {
  return QColor::fromRgba(argb);
}

// The palette as QColors, one immutable value.
struct ZkTokens {
  QColor bg;
  QColor surface;
  QColor raised;
  QColor line;
  QColor text;
  QColor muted;
  QColor dim;
  QColor accent;
  QColor accentHi;
  QColor idleUnit;
  QColor buttonIdle;
  QColor buttonHover;
  QColor buttonDown;

  explicit ZkTokens(const Palette& palette);

  // The bright colour of a unit kind, `idleUnit` for any other kind or none.
  static QColor unitColor(std::optional<std::string_view> kind);
  // The deeper colour of a unit kind, `muted` for any other kind or none.
  static QColor unitFill(std::optional<std::string_view> kind);
};

// The application's tokens, made from the built-in palette.
const ZkTokens& zk();

// The dark palette of the application's widgets, from the tokens.
QPalette darkPalette();

// Gives `app` its look: the Fusion style, the dark palette and the text type as its font. Called
// once, before the first window is shown.
void buildTheme(QApplication& app);

}  // namespace zentrik
