// One value of a method call or of its answer: what the toolkit's standard method codec carries
// between the application and its host. Integers and reals stay apart: a 32-bit integer, a
// 64-bit integer and a double are three kinds, and no reader turns one into another.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace zentrik {

class Value {
 public:
  using Bytes = std::vector<std::uint8_t>;
  using Int32List = std::vector<std::int32_t>;
  using Int64List = std::vector<std::int64_t>;
  using DoubleList = std::vector<double>;
  using List = std::vector<Value>;
  using Map = std::map<std::string, Value, std::less<>>;
  using Variant = std::variant<std::monostate, bool, std::int32_t, std::int64_t, double,
                               std::string, Bytes, Int32List, Int64List, DoubleList, List, Map>;

  Value() = default;  // null
  Value(std::nullptr_t) {}
  Value(bool v) : variant_(v) {}
  Value(std::int32_t v) : variant_(v) {}
  Value(std::int64_t v) : variant_(v) {}
  Value(double v) : variant_(v) {}
  Value(std::string v) : variant_(std::move(v)) {}
  Value(const char* v) : variant_(std::string(v)) {}
  Value(Bytes v) : variant_(std::move(v)) {}
  Value(Int32List v) : variant_(std::move(v)) {}
  Value(Int64List v) : variant_(std::move(v)) {}
  Value(DoubleList v) : variant_(std::move(v)) {}
  Value(List v) : variant_(std::move(v)) {}
  Value(Map v) : variant_(std::move(v)) {}

  bool isNull() const { return is<std::monostate>(); }
  bool isBool() const { return is<bool>(); }
  bool isInt32() const { return is<std::int32_t>(); }
  bool isInt64() const { return is<std::int64_t>(); }
  // Only a double: an integer of either width is not one.
  bool isDouble() const { return is<double>(); }
  bool isString() const { return is<std::string>(); }
  bool isList() const { return is<List>(); }
  bool isMap() const { return is<Map>(); }

  template <class T>
  bool is() const {
    return std::holds_alternative<T>(variant_);
  }
  // The value as T, or null when it is of another kind.
  template <class T>
  const T* getIf() const {
    return std::get_if<T>(&variant_);
  }

  // The member `key` of a map; null when this is not a map or has no such member.
  const Value* find(std::string_view key) const;

  const Variant& variant() const { return variant_; }

  friend bool operator==(const Value&, const Value&) = default;

 private:
  Variant variant_;
};

}  // namespace zentrik
