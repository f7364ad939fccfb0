// Scroll bars in the dark screens' own colours: a track in `line` and a handle in `muted`, as
// wide as the style's own bars, so what scrolls keeps the room it was laid out with.
#pragma once

class QAbstractScrollArea;

namespace zentrik {

// Gives the area's scroll bars the screens' colours.
void paintScrollBars(QAbstractScrollArea& area);

}  // namespace zentrik
