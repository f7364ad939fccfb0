/*
 * Builds the fixed text forms of the typed errors and names any exception by class. Each
 * constructor puts its prefix before the message and passes the result to ZentrikError, which
 * escapes NUL bytes. classedErrorText relies on errorClassName for the name it puts in front.
 */
#include "base/errors.h"

#include <filesystem>
#include <new>
#include <typeinfo>

#include <nlohmann/json.hpp>

namespace zentrik {

namespace {

std::string withoutNul(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    if (c == '\0')
      out += "\\u0000";
    else
      out += c;
  }
  return out;
}

}  // namespace

ZentrikError::ZentrikError(const std::string& text) : std::runtime_error(withoutNul(text)) {}

// message_ keeps the message as given, without the prefix and with any NUL byte unescaped.
StateError::StateError(const std::string& message)
    : ZentrikError("Bad state: " + message), message_(message) {}

UnsupportedError::UnsupportedError(const std::string& message)
    : ZentrikError("Unsupported operation: " + message), message_(message) {}

ArgumentError::ArgumentError(const std::string& name, const std::string& message,
                             const std::string& value)
    : ZentrikError("Invalid argument (" + name + "): " + message + ": " + value),
      message_(message) {}

ArgumentError::ArgumentError(const std::string& message)
    : ZentrikError("Invalid argument(s): " + message), message_(message) {}

FormatException::FormatException(const std::string& message)
    : ZentrikError("FormatException: " + message), message_(message) {}

NpyFormatError::NpyFormatError(const std::string& message)
    : ZentrikError("NpyFormatError: " + message), message_(message) {}

std::string errorClassName(const std::exception& error) {
  // Our own errors come first, since they know their names; the library types below get fixed
  // ones.
  if (auto* own = dynamic_cast<const ZentrikError*>(&error)) return own->className();
  if (dynamic_cast<const std::bad_alloc*>(&error)) return "OutOfMemoryError";
  if (dynamic_cast<const std::filesystem::filesystem_error*>(&error)) return "FileSystemException";
  if (dynamic_cast<const nlohmann::json::exception*>(&error)) return "FormatException";
  if (dynamic_cast<const std::invalid_argument*>(&error)) return "ArgumentError";
  if (dynamic_cast<const std::out_of_range*>(&error)) return "RangeError";
  return "Exception";
}

std::string classedErrorText(const std::exception& error) {
  const std::string name = errorClassName(error);
  const std::string text = error.what();
  // Avoids a doubled name: "FormatException: x" stays as it is, while "Bad state: x" becomes
  // "StateError: Bad state: x".
  return text.starts_with(name + ": ") ? text : name + ": " + text;
}

std::string quoteValue(const std::string& value) {
  std::string out = "\"";
  for (char c : value) {
    // The backslash is escaped along with the quote, so a quote inside the value cannot be
    // mistaken for the closing one.
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

}  // namespace zentrik
