/*
 * Checks the text describeError makes from an exception: a class name, a colon and the message,
 * with folder paths reduced to the file name. Most cases throw for real and pass through
 * describeThrown, which hands over the exception in flight. The filesystem error is passed
 * directly as an object, and an empty exception pointer must be refused.
 */
#include "run/describe_error.h"

#include <filesystem>
#include <functional>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/errors.h"
#include "json/json.h"

namespace zentrik {
namespace {

// Catches everything, so thrown values outside the std::exception family, such as the int 42, get
// described too. A thrower that returns normally gives a text no case expects, so the comparison
// fails.
std::string describeThrown(const std::function<void()>& thrower) {
  try {
    thrower();
  } catch (...) {
    // The pointer has to be taken inside the handler, since current_exception is null once no
    // exception is being handled.
    return describeError(std::current_exception());
  }
  return "nothing thrown";
}

TEST(DescribeError, NamesTheClassOnceAndKeepsNoFolders) {
  struct Case {
    std::function<void()> thrower;
    std::string description;
  };
  const std::vector<Case> cases = {
      {[] { throw StateError("no session"); }, "StateError: Bad state: no session"},
      {[] { throw UnsupportedError("batch predict"); },
       "UnsupportedError: Unsupported operation: batch predict"},
      {[] { throw NativeBackendError("load failed for /home/ann/Zentrik/models/resnet50.onnx"); },
       "NativeBackendError: load failed for resnet50.onnx"},
      // Texts that already begin with the class name are kept as they are.
      {[] { throw Stopped(); }, "Stopped"},
      {[] { throw FormatException("bad number"); }, "FormatException: bad number"},
      {[] { throw NativeBackendError("NativeBackendError 7 in session"); },
       "NativeBackendError 7 in session"},
      {[] { throw ManifestError("~/pack/manifest.json: no suite"); },
       "ManifestError: manifest.json: no suite"},
      // Library exceptions get fixed names.
      {[] { throw std::runtime_error("disk full"); }, "Exception: disk full"},
      {[] { throw std::out_of_range("element 9"); }, "RangeError: element 9"},
      {[] { throw std::bad_alloc(); }, "OutOfMemoryError: std::bad_alloc"},
      {[] { throw 42; }, "Exception: unknown exception"},
  };
  for (const Case& c : cases) EXPECT_EQ(describeThrown(c.thrower), c.description);
  // A JSON library failure is a format failure.
  const std::string parseFailure = describeThrown([] { Json::parse("{").clear(); });
  // Only the prefix is compared, because the rest is the JSON library's own wording.
  EXPECT_TRUE(parseFailure.starts_with("FormatException: [json.exception.parse_error.101]"))
      << parseFailure;

  // The standard library composes this message in its own way, so the checks below look for parts:
  // the prefix, the file name, and the absence of the folder.
  const std::filesystem::filesystem_error fsError(
      "cannot open", std::filesystem::path("/var/lib/zentrik/data/worker/ref_1_0.npz"),
      std::make_error_code(std::errc::permission_denied));
  const std::string text = describeError(fsError);
  EXPECT_TRUE(text.starts_with("FileSystemException: ")) << text;
  EXPECT_NE(text.find("ref_1_0.npz"), std::string::npos) << text;
  EXPECT_EQ(text.find("/var/lib"), std::string::npos) << text;

  EXPECT_THROW(describeError(std::exception_ptr()), std::invalid_argument);
}

}  // namespace
}  // namespace zentrik
