// Error texts name their class once and keep every character of the names in them.
#include <gtest/gtest.h>

#include <filesystem>
#include <stdexcept>
#include <string>

#include "base/errors.h"
#include "run/describe_error.h"

namespace zentrik {
namespace {

using namespace std::string_literals;

TEST(ErrorText, TheClassNameComesOnceAndNulBytesSurvive) {
  const struct {
    const char* what;
    // make_exception_ptr keeps the concrete type of each error, so one table can hold unrelated
    // classes and the rethrow below still throws the original class.
    std::exception_ptr error;
    std::string text;
  } cases[] = {
      {"format", std::make_exception_ptr(FormatException("bad")), "FormatException: bad"},
      {"npy format", std::make_exception_ptr(NpyFormatError("bad")), "NpyFormatError: bad"},
      {"state", std::make_exception_ptr(StateError("x")), "StateError: Bad state: x"},
      {"nul in a name", std::make_exception_ptr(StateError("no workload w\0x"s)),
       "StateError: Bad state: no workload w\\u0000x"},
      {"library", std::make_exception_ptr(std::out_of_range("i")), "RangeError: i"},
  };
  for (const auto& c : cases) {
    try {
      std::rethrow_exception(c.error);
    } catch (const std::exception& e) {
      // Both functions have to give the same text for the same exception.
      EXPECT_EQ(classedErrorText(e), c.text) << c.what;
      EXPECT_EQ(describeError(e), c.text) << c.what;
    }
  }
}

}  // namespace
}  // namespace zentrik
