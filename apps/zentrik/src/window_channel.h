// The host's side of "zentrik/window": the application asks for the content area it has
// measured with "setContentSize" {"width", "height"}, both doubles in logical pixels.
#pragma once

#include <QWidget>

#include "channels/method_call.h"

namespace zentrik {

// Answers one call for `window`: "setContentSize" with a map argument resizes and answers null;
// a missing width or height, one that is not a double (an integer does not count), or a size
// that is not a number from 0 to the largest widget size answers "bad_args"; any other method
// or argument is not implemented.
MethodResult handleWindowCall(const MethodCall& call, QWidget& window);

// Fixes the window's content area to ceil(width) x ceil(height) logical pixels without moving
// it (Qt scales to the display); an unchanged size does nothing.
void resizeClientArea(QWidget& window, double width, double height);

}  // namespace zentrik
