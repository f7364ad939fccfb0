// The application's nine text styles as fonts. Each lists its families in order of preference
// (the first one installed is used; Debian's Roboto and JetBrains Mono stand in for the others),
// sizes are logical pixels, and lines are 1.25 times the size high. A style carries no colour:
// painters give each text its own.
#pragma once

#include <QFont>
#include <QStringList>

namespace zentrik {

class ZkType {
 public:
  static const QStringList& monoFamilies();
  static const QStringList& textFamilies();
  static const QStringList& displayFamilies();

  static const QFont& tiny();      // mono 9: value labels on chart bars
  static const QFont& num();       // mono 11: telemetry, progress label, box note
  static const QFont& axis();      // text 9: legends, row labels, captions in painters
  static const QFont& overline();  // text 10 bold: block titles
  static const QFont& tagline();   // text 10: the tag line, the about panel
  static const QFont& quiet();     // text 11: quiet links and panel body text
  static const QFont& chip();      // text 11 bold: unit chips
  static const QFont& value();     // display 15: the status card's values
  static const QFont& button();    // display 19 bold: run button and panel buttons

  // The line height of every style, as a multiple of its size.
  static constexpr double kLineHeight = 1.25;
  // The height of one line of `font`: its pixel size times kLineHeight.
  static double lineHeight(const QFont& font);
};

}  // namespace zentrik
