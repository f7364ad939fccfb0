// One JSON value type for every record, event, configuration, protocol message and settings
// map, with the few accessors every reader uses. Absent and null stay distinct, and integers
// and reals stay distinct; signed and unsigned integers are treated alike.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace zentrik {

using Json = nlohmann::ordered_json;

// The member `key` of an object, or nullptr when `value` is not an object or has no such key.
const Json* find(const Json& value, std::string_view key);

// True for integers and reals; truth values are not numbers.
bool isNumber(const Json& value);

// True for integers only (signed or unsigned); truth values are not integers.
bool isInteger(const Json& value);

// The number as a double; 0.0 for anything that is not a number.
double asDouble(const Json& value);

// A number truncated toward zero to a 64-bit integer; none for non-numbers, NaN and values
// outside the int64 range.
std::optional<int64_t> truncToInt64(const Json& value);

// The text of a string value, or none.
std::optional<std::string> asString(const Json& value);

// Python's truthiness: null, false, 0, 0.0, "", [] and {} are false; everything else is true.
bool truthy(const Json& value);

// truthy() of a member, false when the member is absent.
bool truthyMember(const Json& object, std::string_view key);

}  // namespace zentrik
