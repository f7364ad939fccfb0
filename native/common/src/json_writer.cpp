/*
 * Builds JSON text by appending to one string. Keys and values first pass through before_value,
 * which places commas from a stack holding one flag per open container, so callers write no
 * separators. The calls must nest: an end matches the latest open begin, and one value follows
 * each key.
 */
#include "json_writer.h"

#include <charconv>
#include <cmath>

namespace zk {
namespace {

void append_quoted(std::string& out, std::string_view text) {
  static const char hex[] = "0123456789abcdef";
  out.push_back('"');
  for (const char c : text) {
    // As unsigned, the bytes of multi-byte UTF-8 characters are 0x80 or more and pass through
    // unchanged; a negative signed char would land in the control branch below.
    const auto byte = static_cast<unsigned char>(c);
    switch (byte) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        if (byte < 0x20) {
          out += "\\u00";
          out.push_back(hex[byte >> 4]);
          out.push_back(hex[byte & 0xF]);
        } else {
          out.push_back(c);
        }
    }
  }
  out.push_back('"');
}

// "%.17g" without the locale: std::to_chars in general form with precision 17 is defined to give
// the same characters as printf in the C locale.
void append_real(std::string& out, double number) {
  if (!std::isfinite(number)) {
    out += "null";
    return;
  }
  // The longest texts are like -2.2250738585072014e-308, 24 characters, so to_chars cannot run out
  // of room.
  char buffer[32];
  const auto result =
      std::to_chars(buffer, buffer + sizeof buffer, number, std::chars_format::general, 17);
  out.append(buffer, result.ptr);
}

}  // namespace

// In an array the first element finds the flag false and sets it; the second finds it true and
// adds the comma, giving [1,2]. The value after a key returns early, as the key has already placed
// the comma.
void JsonWriter::before_value() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (has_element_.empty()) return;
  if (has_element_.back()) out_.push_back(',');
  has_element_.back() = true;
}

void JsonWriter::begin_object() {
  before_value();
  out_.push_back('{');
  has_element_.push_back(false);
}

void JsonWriter::end_object() {
  out_.push_back('}');
  has_element_.pop_back();
}

void JsonWriter::begin_array() {
  before_value();
  out_.push_back('[');
  has_element_.push_back(false);
}

void JsonWriter::end_array() {
  out_.push_back(']');
  has_element_.pop_back();
}

void JsonWriter::key(std::string_view name) {
  before_value();
  append_quoted(out_, name);
  out_.push_back(':');
  after_key_ = true;
}

void JsonWriter::string(std::string_view text) {
  before_value();
  append_quoted(out_, text);
}

void JsonWriter::integer(int64_t number) {
  before_value();
  char buffer[24];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, number);
  out_.append(buffer, result.ptr);
}

void JsonWriter::real(double number) {
  before_value();
  append_real(out_, number);
}

void JsonWriter::boolean(bool value) {
  before_value();
  out_ += value ? "true" : "false";
}

void JsonWriter::null() {
  before_value();
  out_ += "null";
}

void JsonWriter::value(const JsonValue& value) {
  switch (value.kind) {
    case JsonKind::null:
      null();
      break;
    case JsonKind::boolean:
      boolean(value.boolean);
      break;
    case JsonKind::number:
      real(value.number);
      break;
    case JsonKind::string:
      string(value.text);
      break;
    case JsonKind::array:
      begin_array();
      // The parameter hides the method of the same name, hence this-> in the recursive calls.
      for (const JsonValue& element : value.elements) this->value(element);
      end_array();
      break;
    case JsonKind::object:
      begin_object();
      for (const JsonMember& member : value.members) {
        key(member.name);
        this->value(member.value);
      }
      end_object();
      break;
  }
}

std::string JsonWriter::take() {
  std::string text = std::move(out_);
  // A moved-from string has an unspecified value, so it is cleared before the writer is used
  // again.
  out_.clear();
  has_element_.clear();
  after_key_ = false;
  return text;
}

}  // namespace zk
