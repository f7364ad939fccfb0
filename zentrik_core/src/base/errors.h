// The failures a user or a peer may see. Each carries one message; its text form and class name
// are fixed because they appear verbatim in worker messages, statistics and notes.
#pragma once

#include <exception>
#include <stdexcept>
#include <string>

namespace zentrik {

// Base of our typed failures: what() is the text form; className() is the name that
// describeError puts in front of it. A NUL byte in the text (from a name in outside input) is
// kept as the six characters "\u0000", as what() would end the text there.
class ZentrikError : public std::runtime_error {
 public:
  explicit ZentrikError(const std::string& text);
  virtual const char* className() const noexcept = 0;
};

// An operation called in a state that does not allow it. Text form "Bad state: <message>".
class StateError : public ZentrikError {
 public:
  explicit StateError(const std::string& message);
  const char* className() const noexcept override { return "StateError"; }
  const std::string& message() const noexcept { return message_; }

 private:
  std::string message_;
};

// An operation this object does not offer. Text form "Unsupported operation: <message>".
class UnsupportedError : public ZentrikError {
 public:
  explicit UnsupportedError(const std::string& message);
  const char* className() const noexcept override { return "UnsupportedError"; }
  const std::string& message() const noexcept { return message_; }

 private:
  std::string message_;
};

// A bad argument. Text form "Invalid argument (<name>): <message>: <value>", where the value is
// given in its quoted form by the caller (for a text, with double quotes); without a name and
// value, "Invalid argument(s): <message>".
class ArgumentError : public ZentrikError {
 public:
  ArgumentError(const std::string& name, const std::string& message, const std::string& value);
  explicit ArgumentError(const std::string& message);
  const char* className() const noexcept override { return "ArgumentError"; }
  // The message alone, without the prefix, name and value of the text form.
  const std::string& message() const noexcept { return message_; }

 private:
  std::string message_;
};

// Text that does not have the expected format. Text form "FormatException: <message>".
class FormatException : public ZentrikError {
 public:
  explicit FormatException(const std::string& message);
  const char* className() const noexcept override { return "FormatException"; }
  // The message alone, without the prefix of the text form.
  const std::string& message() const noexcept { return message_; }

 private:
  std::string message_;
};

// A value of the wrong type where a record is read back (a required key missing, a text where a
// number belongs). Its text form is the message.
class TypeError : public ZentrikError {
 public:
  using ZentrikError::ZentrikError;
  const char* className() const noexcept override { return "TypeError"; }
};

// A measurement ended because a stop was requested. Text form "Stopped".
class Stopped : public ZentrikError {
 public:
  Stopped() : ZentrikError("Stopped") {}
  const char* className() const noexcept override { return "Stopped"; }
};

// A failure reported by a backend library; its text form is the library's message.
class NativeBackendError : public ZentrikError {
 public:
  using ZentrikError::ZentrikError;
  const char* className() const noexcept override { return "NativeBackendError"; }
};

// A workload pack manifest that cannot be used; the message names the file and the fault.
class ManifestError : public ZentrikError {
 public:
  using ZentrikError::ZentrikError;
  const char* className() const noexcept override { return "ManifestError"; }
};

// An NPY stream that cannot be read. Text form "NpyFormatError: <message>".
class NpyFormatError : public ZentrikError {
 public:
  explicit NpyFormatError(const std::string& message);
  const char* className() const noexcept override { return "NpyFormatError"; }
  const std::string& message() const noexcept { return message_; }

 private:
  std::string message_;
};

// A file-system operation that failed; the message names the path and the OS error.
class FileSystemError : public ZentrikError {
 public:
  explicit FileSystemError(const std::string& message, int osError = 0)
      : ZentrikError(message), osError_(osError) {}
  const char* className() const noexcept override { return "FileSystemException"; }
  // The operating system's error number (errno), or 0 when the failure has none.
  int osError() const noexcept { return osError_; }

 private:
  int osError_;
};

// An integer division by zero, such as splitting a list into zero parts. Text form
// "IntegerDivisionByZeroException".
class IntegerDivisionByZeroError : public ZentrikError {
 public:
  IntegerDivisionByZeroError() : ZentrikError("IntegerDivisionByZeroException") {}
  const char* className() const noexcept override { return "IntegerDivisionByZeroException"; }
};

// The run-time class name of any error: ours give their own, library exceptions fixed names.
std::string errorClassName(const std::exception& error);

// The error's class name, ": " and its text form, or the text form alone when it begins with the
// class name and ": " already (as "FormatException: ..." does).
std::string classedErrorText(const std::exception& error);

// Quotes a text the way argument errors show a text value: "value" with \ and " escaped.
std::string quoteValue(const std::string& value);

}  // namespace zentrik
