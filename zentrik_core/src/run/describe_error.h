// What the measuring side says about a failure.
#pragma once

#include <exception>
#include <string>

namespace zentrik {

// The one-line description of a failure: the error's class name, ": " and its text form, or the
// text form alone when it already begins with the class name; then every file path in it is
// reduced to its last component, so no folder of the user's machine reaches the statistics.
// Our own errors give their class names; library exceptions the fixed names of errorClassName.
std::string describeError(const std::exception& error);

// The same for whatever was thrown; a value that is not a std::exception is described as
// "Exception: unknown exception". A null pointer is refused with std::invalid_argument.
std::string describeError(const std::exception_ptr& error);

}  // namespace zentrik
