// Typed reads of the members of a record map that was written by this application (run and
// measurement configurations): a missing required member or a value of the wrong type throws
// TypeError naming the key.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "json/json.h"

namespace zentrik::fields {

// A member that must be present; any value.
const Json& required(const Json& map, const std::string& key);
// Any number, as a double.
double number(const Json& map, const std::string& key);
// An integer (a real is refused).
int64_t integer(const Json& map, const std::string& key);
std::string text(const Json& map, const std::string& key);
// A text, or none when the member is absent or null.
std::optional<std::string> optText(const Json& map, const std::string& key);
// A truth value; null and other types are refused.
bool boolean(const Json& map, const std::string& key);
// A map.
const Json& object(const Json& map, const std::string& key);
// A list of texts.
std::vector<std::string> textList(const Json& map, const std::string& key);
// A list of texts, or none when the member is absent or null.
std::optional<std::vector<std::string>> optTextList(const Json& map, const std::string& key);

// A list of texts as JSON, null for none.
Json textListJson(const std::optional<std::vector<std::string>>& list);

}  // namespace zentrik::fields
