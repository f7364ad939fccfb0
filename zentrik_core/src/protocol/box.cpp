/*
 * Writes a window as a two-key map and reads it back; a non-map or a bad field throws inside the
 * reader's own try block, so the caller gets a failure carrying the error's text.
 */
#include "protocol/box.h"

#include "base/clock.h"
#include "base/errors.h"
#include "json/json_fields.h"

namespace zentrik {

int64_t nowUs() {
  return wallMicros();
}

Json BoxWindow::toJson() const {
  Json out = Json::object();
  out["start_us"] = startUs;
  out["end_us"] = endUs;
  return out;
}

Parsed<BoxWindow> BoxWindow::fromJson(const Json& map) {
  try {
    if (!map.is_object()) throw TypeError("a box window must be a map");
    BoxWindow w;
    w.startUs = fields::integer(map, "start_us");
    w.endUs = fields::integer(map, "end_us");
    return w;
  } catch (const std::exception& e) {
    return Parsed<BoxWindow>::failure(classedErrorText(e));
  }
}

}  // namespace zentrik
