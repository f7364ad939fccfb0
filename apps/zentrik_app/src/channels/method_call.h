// A call on a method channel and its answer.
#pragma once

#include <string>
#include <utility>

#include "channels/value.h"

namespace zentrik {

struct MethodCall {
  std::string method;
  Value arguments;  // null when the call carries none
};

// Success with a value, an error with a code, a message and details, or "not implemented": the
// answer of a channel without a handler for the call.
class MethodResult {
 public:
  enum class Kind { success, error, notImplemented };

  static MethodResult success(Value value = {});
  static MethodResult error(std::string code, std::string message, Value details = {});
  static MethodResult notImplemented();

  Kind kind() const { return kind_; }
  bool isSuccess() const { return kind_ == Kind::success; }
  bool isError() const { return kind_ == Kind::error; }
  bool isNotImplemented() const { return kind_ == Kind::notImplemented; }

  // The success value; null for the other kinds.
  const Value& value() const { return value_; }
  // The error's code, message and details; empty and null for the other kinds.
  const std::string& code() const { return code_; }
  const std::string& message() const { return message_; }
  const Value& details() const { return details_; }

 private:
  explicit MethodResult(Kind kind) : kind_(kind) {}

  Kind kind_;
  Value value_;
  std::string code_;
  std::string message_;
  Value details_;
};

}  // namespace zentrik
