/*
 * Builds the three kinds of answer through the private constructor, each factory filling just the
 * fields of its kind so that the others keep their defaults.
 */
#include "channels/method_call.h"

namespace zentrik {

MethodResult MethodResult::success(Value value) {
  MethodResult result(Kind::success);
  result.value_ = std::move(value);
  return result;
}

MethodResult MethodResult::error(std::string code, std::string message, Value details) {
  MethodResult result(Kind::error);
  result.code_ = std::move(code);
  result.message_ = std::move(message);
  result.details_ = std::move(details);
  return result;
}

MethodResult MethodResult::notImplemented() {
  return MethodResult(Kind::notImplemented);
}

}  // namespace zentrik
