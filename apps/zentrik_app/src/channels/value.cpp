/*
 * Looks up map members without copying: the returned pointer aims into the map and lasts only
 * while that member does.
 */
#include "channels/value.h"

namespace zentrik {

const Value* Value::find(std::string_view key) const {
  const Map* map = getIf<Map>();
  if (map == nullptr) return nullptr;
  const auto found = map->find(key);
  return found == map->end() ? nullptr : &found->second;
}

}  // namespace zentrik
