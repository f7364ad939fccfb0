/*
 * Turns the integer palette into QColors once and derives the widgets' QPalette from them. zk()
 * holds the single converted set, darkPalette() assigns its colours to Qt's roles, and
 * buildTheme() applies style, palette and font to the application. Unit colours are looked up per
 * call in the shared palette functions and only converted here.
 */
#include "screens/theme/tokens.h"

#include <QApplication>
#include <QStyleFactory>

#include "screens/theme/type.h"

namespace zentrik {

ZkTokens::ZkTokens(const Palette& p)
    : bg(toQColor(p.bg)),
      surface(toQColor(p.surface)),
      raised(toQColor(p.raised)),
      line(toQColor(p.line)),
      text(toQColor(p.text)),
      muted(toQColor(p.muted)),
      dim(toQColor(p.dim)),
      accent(toQColor(p.accent)),
      accentHi(toQColor(p.accentHi)),
      idleUnit(toQColor(p.idleUnit)),
      buttonIdle(toQColor(p.buttonIdle)),
      buttonHover(toQColor(p.buttonHover)),
      buttonDown(toQColor(p.buttonDown)) {}

QColor ZkTokens::unitColor(std::optional<std::string_view> kind) {
  // The qualified name reaches the namespace's function; a bare unitColor would find this member
  // instead.
  return toQColor(zentrik::unitColor(kind));
}

QColor ZkTokens::unitFill(std::optional<std::string_view> kind) {
  return toQColor(zentrik::unitFill(kind));
}

const ZkTokens& zk() {
  // Built at the first call and never changed afterwards, so callers may keep the reference.
  static const ZkTokens tokens(palette());
  return tokens;
}

QPalette darkPalette() {
  const ZkTokens& t = zk();
  const QColor black(Qt::black);
  QPalette p;
  // Active and inactive windows get the same colours, so a window looks no different when it loses
  // the focus.
  for (const QPalette::ColorGroup group : {QPalette::Active, QPalette::Inactive}) {
    p.setColor(group, QPalette::Window, t.bg);
    p.setColor(group, QPalette::WindowText, t.text);
    p.setColor(group, QPalette::Base, t.surface);
    p.setColor(group, QPalette::AlternateBase, t.raised);
    p.setColor(group, QPalette::Text, t.text);
    p.setColor(group, QPalette::BrightText, Qt::white);
    p.setColor(group, QPalette::PlaceholderText, t.dim);
    p.setColor(group, QPalette::Button, t.surface);
    p.setColor(group, QPalette::ButtonText, t.text);
    p.setColor(group, QPalette::Highlight, t.accent);
    p.setColor(group, QPalette::HighlightedText, black);
    p.setColor(group, QPalette::Link, t.accentHi);
    p.setColor(group, QPalette::LinkVisited, t.accentHi);
    p.setColor(group, QPalette::ToolTipBase, t.surface);
    p.setColor(group, QPalette::ToolTipText, t.text);
    p.setColor(group, QPalette::Light, t.raised);
    p.setColor(group, QPalette::Midlight, t.raised);
    p.setColor(group, QPalette::Mid, t.line);
    p.setColor(group, QPalette::Dark, t.line);
    p.setColor(group, QPalette::Shadow, black);
  }
  // Disabled widgets keep the dark ground and show their texts in the tertiary colour.
  p.setColor(QPalette::Disabled, QPalette::Window, t.bg);
  // Disabled roles that are not set here keep what the default-constructed palette gives them.
  p.setColor(QPalette::Disabled, QPalette::Base, t.surface);
  p.setColor(QPalette::Disabled, QPalette::Button, t.surface);
  // These four roles must be set for the disabled group too, since the loop above covers only the
  // active and inactive ones.
  for (const QPalette::ColorRole role :
       {QPalette::WindowText, QPalette::Text, QPalette::ButtonText, QPalette::PlaceholderText})
    p.setColor(QPalette::Disabled, role, t.dim);
  // A selection in a disabled widget gets the line colour instead of the accent, so it does not
  // look live.
  p.setColor(QPalette::Disabled, QPalette::Highlight, t.line);
  p.setColor(QPalette::Disabled, QPalette::HighlightedText, t.dim);
  return p;
}

void buildTheme(QApplication& app) {
  // The style comes before the palette because Qt can reset the application's palette when the
  // style changes. The application takes ownership of the created style.
  app.setStyle(QStyleFactory::create(QStringLiteral("Fusion")));
  app.setPalette(darkPalette());
  app.setFont(ZkType::quiet());
}

}  // namespace zentrik
