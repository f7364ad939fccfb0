/*
 * Reads JSON values without throwing on an unexpected type: a mismatch gives a null pointer, an
 * empty optional, zero or false. The numeric readers test for unsigned first, because the
 * library's is_number_integer is true for unsigned values too.
 */
#include "json/json.h"

#include <cmath>

namespace zentrik {

// The pointer refers into `value`, so it is good only while that object lives and the member stays
// in place.
const Json* find(const Json& value, std::string_view key) {
  if (!value.is_object()) return nullptr;
  auto it = value.find(key);
  return it == value.end() ? nullptr : &*it;
}

bool isNumber(const Json& value) { return value.is_number(); }

bool isInteger(const Json& value) { return value.is_number_integer(); }

double asDouble(const Json& value) {
  // Integers beyond 2^53 may be rounded to the nearest double.
  if (value.is_number_unsigned()) return static_cast<double>(value.get<uint64_t>());
  if (value.is_number_integer()) return static_cast<double>(value.get<int64_t>());
  if (value.is_number_float()) return value.get<double>();
  return 0.0;
}

std::optional<int64_t> truncToInt64(const Json& value) {
  if (value.is_number_unsigned()) {
    uint64_t u = value.get<uint64_t>();
    // Above INT64_MAX the cast would turn the value negative, so there is no result.
    if (u > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<int64_t>(u);
  }
  if (value.is_number_integer()) return value.get<int64_t>();
  if (value.is_number_float()) {
    // Truncation goes toward zero: -2.7 gives -2. NaN fails both comparisons below and so yields
    // none.
    double d = std::trunc(value.get<double>());
    // -2^63 is representable; 2^63 is not.
    if (!(d >= -9223372036854775808.0 && d < 9223372036854775808.0)) return std::nullopt;
    return static_cast<int64_t>(d);
  }
  return std::nullopt;
}

std::optional<std::string> asString(const Json& value) {
  if (!value.is_string()) return std::nullopt;
  return value.get<std::string>();
}

bool truthy(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
    case Json::value_t::discarded:
      return false;
    case Json::value_t::boolean:
      return value.get<bool>();
    case Json::value_t::number_integer:
      return value.get<int64_t>() != 0;
    case Json::value_t::number_unsigned:
      return value.get<uint64_t>() != 0;
    case Json::value_t::number_float:
      return value.get<double>() != 0.0;  // NaN is truthy, as in Python
    case Json::value_t::string:
      return !value.get_ref<const std::string&>().empty();
    case Json::value_t::array:
    case Json::value_t::object:
    case Json::value_t::binary:
      return !value.empty();
  }
  return false;
}

// A missing key, a falsy member and an `object` that is no JSON object all give false.
bool truthyMember(const Json& object, std::string_view key) {
  const Json* v = find(object, key);
  return v != nullptr && truthy(*v);
}

}  // namespace zentrik
