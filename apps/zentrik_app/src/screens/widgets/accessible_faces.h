// What assistive technology sees of the screens' own widgets: a focusable control in its role
// with a press action, a painted line of text as static text with its text as name.
#pragma once

namespace zentrik {

// Installs the faces with Qt's accessibility, once per process.
void installAccessibleFaces();

}  // namespace zentrik
