// The outcome of reading a record from a message: the value, or the description of why the
// message does not hold one. Peers answer a malformed message instead of failing on it.
#pragma once

#include <optional>
#include <string>
#include <utility>

#include "base/errors.h"

namespace zentrik {

template <class T>
class Parsed {
 public:
  Parsed(T value) : value_(std::move(value)) {}  // NOLINT: a value converts implicitly

  // A failed read; `description` is the error's class name, ": " and its text, for example
  // "TypeError: \"backend\" must be a text".
  static Parsed failure(std::string description) {
    Parsed p;
    p.error_ = std::move(description);
    return p;
  }

  bool ok() const { return value_.has_value(); }
  explicit operator bool() const { return ok(); }

  // The value; StateError when the read failed.
  const T& value() const& {
    check();
    return *value_;
  }
  T&& value() && {
    check();
    return std::move(*value_);
  }

  // Why the read failed; empty when it did not.
  const std::string& error() const { return error_; }

 private:
  Parsed() = default;
  void check() const {
    if (!value_) throw StateError("no value: " + error_);
  }

  std::optional<T> value_;
  std::string error_;
};

}  // namespace zentrik
