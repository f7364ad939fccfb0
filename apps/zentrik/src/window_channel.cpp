#include "window_channel.h"

#include <cmath>

namespace zentrik {

namespace {

// A size the window can take: a finite number from 0 to Qt's largest widget size. Anything
// else would not convert to an integer.
bool isWidgetSize(const Value* value) {
  const double* size = value == nullptr ? nullptr : value->getIf<double>();
  return size != nullptr && *size >= 0 && *size <= QWIDGETSIZE_MAX;
}

}  // namespace

MethodResult handleWindowCall(const MethodCall& call, QWidget& window) {
  if (call.method != "setContentSize" || !call.arguments.isMap())
    return MethodResult::notImplemented();
  const Value* width = call.arguments.find("width");
  const Value* height = call.arguments.find("height");
  if (!isWidgetSize(width) || !isWidgetSize(height))
    return MethodResult::error("bad_args", "setContentSize needs width and height");
  resizeClientArea(window, *width->getIf<double>(), *height->getIf<double>());
  return MethodResult::success();
}

void resizeClientArea(QWidget& window, double width, double height) {
  const QSize target(static_cast<int>(std::ceil(width)), static_cast<int>(std::ceil(height)));
  if (window.size() == target) return;
  window.setFixedSize(target);
}

}  // namespace zentrik
