/*
 * Passes a title on only when it differs from the last one; `last_` starts unset, so even an empty
 * first title goes through.
 */
#include "screens/window/title_mirror.h"

#include <utility>

namespace zentrik {

TitleMirror::TitleMirror(std::function<void(const QString&)> setTitle)
    : setTitle_(std::move(setTitle)) {}

void TitleMirror::update(const QString& title) {
  if (last_ == title) return;
  last_ = title;
  setTitle_(title);
}

}  // namespace zentrik
