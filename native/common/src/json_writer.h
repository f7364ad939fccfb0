// The native libraries' JSON writer: compact text (no whitespace at all), members and elements in
// the order they are written, strings escaped byte by byte, reals as "%.17g" in the C locale.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "json_value.h"

namespace zk {

class JsonWriter {
 public:
  // Containers. A document begins with an object or an array; close what you open.
  void begin_object();
  void end_object();
  void begin_array();
  void end_array();

  // The name of the next object member; its value follows.
  void key(std::string_view name);

  // Values, as the next array element or as the value of the member just named.
  void string(std::string_view text);
  void integer(int64_t number);
  void real(double number);  // NaN and infinities are written as null
  void boolean(bool value);
  void null();

  // A whole parsed tree: numbers as reals, members and elements in their order.
  void value(const JsonValue& value);

  // The finished text; the writer is empty afterwards.
  std::string take();

 private:
  void before_value();

  std::string out_;
  std::vector<bool> has_element_;  // one entry per open container
  bool after_key_ = false;
};

}  // namespace zk
