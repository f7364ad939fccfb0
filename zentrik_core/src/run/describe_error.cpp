/*
 * Turns a failure into one line of text; the overload for a pointer rethrows what it holds to
 * recover the type, then passes it to the overload that does the formatting.
 */
#include "run/describe_error.h"

#include <stdexcept>

#include "base/errors.h"
#include "run/scrub.h"

namespace zentrik {

std::string describeError(const std::exception& error) {
  const std::string name = errorClassName(error);
  const std::string text = error.what();
  // Scrubbing comes last so that it covers the whole line, whichever form was chosen.
  return scrubPaths(text.starts_with(name) ? text : name + ": " + text);
}

std::string describeError(const std::exception_ptr& error) {
  if (!error) throw std::invalid_argument("describeError: no exception");
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return describeError(e);
  } catch (...) {
    return "Exception: unknown exception";
  }
}

}  // namespace zentrik
