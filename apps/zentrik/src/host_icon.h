// The window's icon: our own mark, painted here.
#pragma once

#include <QIcon>

namespace zentrik {

// The mark at the sizes window managers ask for: three rising bars in the accent colours on a
// rounded dark tile.
QIcon hostIcon();

}  // namespace zentrik
