/*
 * Parses a NUL-terminated JSON text by recursive descent into a tree of owned values and answers
 * lookups on it. One cursor moves forward through the text; a parse step that succeeds leaves it
 * just past what it consumed, and a step that fails returns false, which unwinds the whole parse.
 * The typed reads all go through find_member, so a missing member, a member of the wrong kind and
 * a value that is not an object all end in the fallback.
 */
#include "json_value.h"

#include <locale.h>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace zk {
namespace {

// Containers may nest this deep: the outermost one has depth 0.
constexpr int max_depth = 64;

// strtod in the C locale, whatever the process locale is.
double strtod_c(const char* text, char** end) {
  // Created once, on first use and thread-safely, and kept for the life of the process. Under a
  // locale with a decimal comma, plain strtod would read 1.5 as 1.
  static const locale_t c_locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
  return strtod_l(text, end, c_locale);
}

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Encodes the value of one four-digit escape, at most 0xFFFF, so three bytes suffice. For example
// 0xE9 takes the two-byte form: 0xC0 | 3 and 0x80 | 0x29 give C3 A9.
void append_utf8(std::string& out, unsigned code) {
  if (code < 0x80) {
    out.push_back(static_cast<char>(code));
  } else if (code < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (code >> 6)));
    out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xE0 | (code >> 12)));
    out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
  }
}

class Parser {
 public:
  explicit Parser(const char* text) : p_(text) {}

  bool parse_document(JsonValue& out) {
    skip_space();
    if (!parse_value(out, 0)) return false;
    skip_space();
    return *p_ == '\0';
  }

 private:
  void skip_space() {
    while (is_space(*p_)) ++p_;
  }

  bool parse_value(JsonValue& out, int depth) {
    skip_space();
    const char c = *p_;
    if (c == '{' || c == '[') {
      // The outermost container has depth 0, so 64 nested levels pass and the 65th fails. This
      // bounds the recursion and with it the stack.
      if (depth >= max_depth) return false;
      return c == '{' ? parse_object(out, depth) : parse_array(out, depth);
    }
    if (c == '"') {
      out.kind = JsonKind::string;
      return parse_string(out.text);
    }
    if (std::strncmp(p_, "true", 4) == 0) {
      p_ += 4;
      out.kind = JsonKind::boolean;
      out.boolean = true;
      return true;
    }
    if (std::strncmp(p_, "false", 5) == 0) {
      p_ += 5;
      out.kind = JsonKind::boolean;
      // Each caller passes a freshly constructed value, so boolean is already false here; the null
      // branch below relies on the same defaults.
      return true;
    }
    if (std::strncmp(p_, "null", 4) == 0) {
      p_ += 4;
      return true;
    }
    char* end = nullptr;
    const double number = strtod_c(p_, &end);
    if (end == p_) return false;
    p_ = end;
    out.kind = JsonKind::number;
    out.number = number;
    return true;
  }

  bool parse_object(JsonValue& out, int depth) {
    out.kind = JsonKind::object;
    ++p_;
    skip_space();
    if (*p_ == '}') {
      ++p_;
      return true;
    }
    for (;;) {
      skip_space();
      JsonMember member;
      // A name must follow each comma, so the trailing comma in {"a":1,} fails here.
      if (*p_ != '"' || !parse_string(member.name)) return false;
      skip_space();
      if (*p_ != ':') return false;
      ++p_;
      if (!parse_value(member.value, depth + 1)) return false;
      out.members.push_back(std::move(member));
      skip_space();
      if (*p_ == ',') {
        ++p_;
        continue;
      }
      if (*p_ == '}') {
        ++p_;
        return true;
      }
      return false;
    }
  }

  bool parse_array(JsonValue& out, int depth) {
    out.kind = JsonKind::array;
    ++p_;
    skip_space();
    if (*p_ == ']') {
      ++p_;
      return true;
    }
    for (;;) {
      JsonValue element;
      if (!parse_value(element, depth + 1)) return false;
      out.elements.push_back(std::move(element));
      skip_space();
      if (*p_ == ',') {
        ++p_;
        continue;
      }
      if (*p_ == ']') {
        ++p_;
        return true;
      }
      return false;
    }
  }

  // At the opening quote. Escapes are resolved; every other byte is copied as it is.
  bool parse_string(std::string& out) {
    ++p_;
    for (;;) {
      const char c = *p_;
      // The NUL is checked before the cursor moves, so an unterminated string never carries it
      // past the end of the text.
      if (c == '\0') return false;
      ++p_;
      if (c == '"') return true;
      if (c != '\\') {
        out.push_back(c);
        continue;
      }
      const char e = *p_;
      if (e == '\0') return false;
      ++p_;
      switch (e) {
        case 'b':
          out.push_back('\b');
          break;
        case 'f':
          out.push_back('\f');
          break;
        case 'n':
          out.push_back('\n');
          break;
        case 'r':
          out.push_back('\r');
          break;
        case 't':
          out.push_back('\t');
          break;
        case 'u': {
          unsigned code = 0;
          for (int i = 0; i < 4; ++i) {
            const int digit = hex_digit(p_[i]);  // stops at the NUL: it is no digit
            if (digit < 0) return false;
            code = code * 16 + static_cast<unsigned>(digit);
          }
          p_ += 4;
          append_utf8(out, code);
          break;
        }
        default:
          // Covers the quote, the backslash and the slash; other escapes just lose their
          // backslash, so \q gives q.
          out.push_back(e);
          break;
      }
    }
  }

  const char* p_;
};

}  // namespace

JsonValue parse_json(const char* text, bool* ok) {
  JsonValue value;
  const bool parsed = Parser(text != nullptr ? text : "").parse_document(value);
  if (ok != nullptr) *ok = parsed;
  // A failed parse may have filled part of the tree, so a fresh null value is returned. Only ok
  // tells this apart from a document that is null.
  if (!parsed) return JsonValue{};
  return value;
}

// The result points into the given tree, so it is valid only while that tree lives and is not
// changed.
const JsonValue* find_member(const JsonValue& value, std::string_view name) {
  if (value.kind != JsonKind::object) return nullptr;
  for (const JsonMember& member : value.members)
    if (member.name == name) return &member.value;
  return nullptr;
}

std::string member_text(const JsonValue& value, std::string_view name, std::string_view fallback) {
  const JsonValue* member = find_member(value, name);
  if (member != nullptr && member->kind == JsonKind::string) return member->text;
  return std::string(fallback);
}

double member_number(const JsonValue& value, std::string_view name, double fallback) {
  const JsonValue* member = find_member(value, name);
  return member != nullptr && member->kind == JsonKind::number ? member->number : fallback;
}

bool member_is_true(const JsonValue& value, std::string_view name) {
  const JsonValue* member = find_member(value, name);
  return member != nullptr && member->kind == JsonKind::boolean && member->boolean;
}

int32_t member_int32(const JsonValue& value, std::string_view name, int32_t fallback) {
  // NaN stands for a member that is absent or not a number, so one check covers both.
  const double number = member_number(value, name, std::nan(""));
  if (std::isnan(number)) return fallback;
  // The range is checked before the cast, because converting a double that does not fit is
  // undefined behaviour. 3e9 gives 2147483647, and -2.7 gives -2.
  if (number <= static_cast<double>(INT32_MIN)) return INT32_MIN;
  if (number >= static_cast<double>(INT32_MAX)) return INT32_MAX;
  return static_cast<int32_t>(number);
}

}  // namespace zk
