// Lenient reads of members of maps that come from records, events and the history: a missing
// member or one of another type reads as nothing, never as a failure.
#pragma once

#include <string>
#include <string_view>

#include "json/json.h"

namespace zentrik {

// The member `key` when it is a text, else nullptr.
inline const std::string* textMember(const Json& map, std::string_view key) {
  const Json* value = find(map, key);
  return value != nullptr && value->is_string() ? &value->get_ref<const std::string&>() : nullptr;
}

// The member `key` when it is a map, else nullptr.
inline const Json* mapMember(const Json& map, std::string_view key) {
  const Json* value = find(map, key);
  return value != nullptr && value->is_object() ? value : nullptr;
}

// True when the member `key` is the truth value true.
inline bool isTrueMember(const Json& map, std::string_view key) {
  const Json* value = find(map, key);
  return value != nullptr && *value == true;
}

// The text form of a member: a text as it is, "null" for an absent member, any other value in
// its JSON form.
inline std::string textForm(const Json* value) {
  if (value == nullptr) return "null";
  return value->is_string() ? value->get<std::string>() : value->dump();
}

}  // namespace zentrik
