/*
 * Builds each text style once, at its first use, and hands out the same font from then on. The
 * styles pass a family list, a pixel size and a weight through style(), which gives them all the
 * same spacing. A QFont needs the application object, so the first call must come after that has
 * been created.
 */
#include "screens/theme/type.h"

namespace zentrik {

namespace {

QFont style(const QStringList& families, int pixelSize, QFont::Weight weight = QFont::Normal) {
  // Starts from the application's default font, so attributes not set below come from it as it
  // stands at that moment.
  QFont font;
  font.setFamilies(families);
  // Sizing in pixels is what lineHeight() relies on: a font sized in points reports a pixelSize()
  // of -1.
  font.setPixelSize(pixelSize);
  font.setWeight(weight);
  font.setLetterSpacing(QFont::AbsoluteSpacing, 0);
  return font;
}

}  // namespace

const QStringList& ZkType::monoFamilies() {
  static const QStringList families{"SF Mono", "Menlo", "Consolas", "JetBrains Mono"};
  return families;
}

const QStringList& ZkType::textFamilies() {
  static const QStringList families{"SF Pro Text", "Helvetica Neue", "Segoe UI", "Roboto",
                                    "Helvetica"};
  return families;
}

const QStringList& ZkType::displayFamilies() {
  // Differs from textFamilies() only in its first family.
  static const QStringList families{"SF Pro Display", "Helvetica Neue", "Segoe UI", "Roboto",
                                    "Helvetica"};
  return families;
}

const QFont& ZkType::tiny() {
  static const QFont font = style(monoFamilies(), 9);
  return font;
}

const QFont& ZkType::num() {
  static const QFont font = style(monoFamilies(), 11);
  return font;
}

const QFont& ZkType::axis() {
  static const QFont font = style(textFamilies(), 9);
  return font;
}

const QFont& ZkType::overline() {
  static const QFont font = style(textFamilies(), 10, QFont::Bold);
  return font;
}

const QFont& ZkType::tagline() {
  static const QFont font = style(textFamilies(), 10);
  return font;
}

const QFont& ZkType::quiet() {
  static const QFont font = style(textFamilies(), 11);
  return font;
}

const QFont& ZkType::chip() {
  static const QFont font = style(textFamilies(), 11, QFont::Bold);
  return font;
}

const QFont& ZkType::value() {
  static const QFont font = style(displayFamilies(), 15);
  return font;
}

const QFont& ZkType::button() {
  static const QFont font = style(displayFamilies(), 19, QFont::Bold);
  return font;
}

double ZkType::lineHeight(const QFont& font) {
  // An 11-pixel font gives 11 * 1.25 = 13.75; the result is not rounded.
  return font.pixelSize() * kLineHeight;
}

}  // namespace zentrik
