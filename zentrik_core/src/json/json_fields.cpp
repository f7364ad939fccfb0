/*
 * Reads members of a JSON map as C++ values and throws TypeError naming the key when one is
 * missing or has another type. The required reads go through required() first and test the type
 * before converting, so a mismatch is reported with the key. The optional reads look the member up
 * themselves, so that absent and null both give none.
 */
#include "json/json_fields.h"

#include "base/errors.h"

namespace zentrik::fields {
namespace {

[[noreturn]] void wrongType(const std::string& key, const char* expected) {
  throw TypeError("\"" + key + "\" must be " + expected);
}

}  // namespace

const Json& required(const Json& map, const std::string& key) {
  // find() also gives nullptr when `map` is not an object, so that case is reported as a missing
  // key. The reference returned points into `map`.
  const Json* v = find(map, key);
  if (v == nullptr) throw TypeError("\"" + key + "\" is missing");
  return *v;
}

double number(const Json& map, const std::string& key) {
  const Json& v = required(map, key);
  if (!isNumber(v)) wrongType(key, "a number");
  return asDouble(v);
}

int64_t integer(const Json& map, const std::string& key) {
  const Json& v = required(map, key);
  if (!isInteger(v)) wrongType(key, "an integer");
  // An unsigned value beyond int64, such as 9223372036854775808, passes isInteger but gives none
  // here, so it is refused instead of wrapping.
  auto n = truncToInt64(v);
  if (!n) wrongType(key, "a 64-bit integer");
  return *n;
}

std::string text(const Json& map, const std::string& key) {
  const Json& v = required(map, key);
  if (!v.is_string()) wrongType(key, "a text");
  return v.get<std::string>();
}

std::optional<std::string> optText(const Json& map, const std::string& key) {
  const Json* v = find(map, key);
  if (v == nullptr || v->is_null()) return std::nullopt;
  if (!v->is_string()) wrongType(key, "a text or null");
  return v->get<std::string>();
}

bool boolean(const Json& map, const std::string& key) {
  const Json& v = required(map, key);
  if (!v.is_boolean()) wrongType(key, "true or false");
  return v.get<bool>();
}

const Json& object(const Json& map, const std::string& key) {
  const Json& v = required(map, key);
  if (!v.is_object()) wrongType(key, "a map");
  return v;
}

std::vector<std::string> textList(const Json& map, const std::string& key) {
  const Json& v = required(map, key);
  if (!v.is_array()) wrongType(key, "a list of texts");
  std::vector<std::string> out;
  for (const Json& item : v) {
    if (!item.is_string()) wrongType(key, "a list of texts");
    out.push_back(item.get<std::string>());
  }
  return out;
}

std::optional<std::vector<std::string>> optTextList(const Json& map, const std::string& key) {
  const Json* v = find(map, key);
  if (v == nullptr || v->is_null()) return std::nullopt;
  // textList repeats the lookup and checks each item; an empty array gives an empty list, not
  // none.
  return textList(map, key);
}

Json textListJson(const std::optional<std::vector<std::string>>& list) {
  return list ? Json(*list) : Json(nullptr);
}

}  // namespace zentrik::fields
