// The native libraries' JSON reader: a small tree of owned values and lookups on it.
// It works on bytes: texts are UTF-8 but are not validated.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace zk {

enum class JsonKind : int32_t {
  null = 0,
  boolean = 1,
  number = 2,
  string = 3,
  array = 4,
  object = 5
};

struct JsonMember;

// One parsed value, owning everything below it. Only the field of the value's kind is meaningful;
// the others keep false, 0, the empty text and empty lists. Copying copies the whole tree.
struct JsonValue {
  JsonKind kind = JsonKind::null;
  bool boolean = false;
  double number = 0;
  std::string text;                 // may contain NUL bytes
  std::vector<JsonValue> elements;  // array elements in document order
  std::vector<JsonMember> members;  // object members in document order, repeated names kept
};

struct JsonMember {
  std::string name;
  JsonValue value;
};

// Parses one whole NUL-terminated text (null reads as the empty text). *ok, when given, becomes
// true only when the text is one value with nothing but whitespace after it. Bad input never
// throws: the result is then a null value. Running out of memory does throw.
JsonValue parse_json(const char* text, bool* ok = nullptr);

// The value of the first member named `name` (byte for byte), or null when `value` is not an
// object or has no such member.
const JsonValue* find_member(const JsonValue& value, std::string_view name);

// Typed reads of the first member of a name: when that member is not of the kind asked for, the
// default applies, even if a later member of the same name is.
std::string member_text(const JsonValue& value, std::string_view name, std::string_view fallback);
double member_number(const JsonValue& value, std::string_view name, double fallback);
bool member_is_true(const JsonValue& value, std::string_view name);

// A number member truncated toward zero to a signed 32-bit integer; values beyond the range give
// its nearest end, and NaN gives the default.
int32_t member_int32(const JsonValue& value, std::string_view name, int32_t fallback);

}  // namespace zk
