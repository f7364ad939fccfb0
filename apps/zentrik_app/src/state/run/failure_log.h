// The failure note <data>/last_error.txt: each run failure, each failure to save a finished run
// and each failed or slow upload before the report opens replaces it with the local time, two
// blanks and the text, which also goes to standard error. And the texts a failure is shown by.
#pragma once

#include <exception>
#include <optional>
#include <string>

#include "run/time_stamps.h"

namespace zentrik {

// The text a failure is shown by: the message of the failures that carry one (a state
// failure's without "Bad state: "; the download, file-system and missing-components failures'
// own text), else what() of any other exception; "unknown failure" for a value that is none.
std::string failureText(std::exception_ptr failure);

// What stands for a stack trace (C++ exceptions carry none): the failure's class name and text.
std::string failureTrace(std::exception_ptr failure);

// "YYYY-MM-DDTHH:MM:SS.mmm" of the local time, then three more digits of microseconds when they
// are not zero; no zone.
std::string localIsoTime(WallTime t);

// The first line of a text, cut to 77 characters and "…" when it is longer than 80.
std::string shortText(const std::string& text);

class FailureLog {
 public:
  explicit FailureLog(const std::string& dataDir);

  const std::string& path() const { return path_; }

  // Writes "<local ISO time>  <text>" to standard error as it is and in place of the file's
  // content; the file's path, or none when the file could not be written.
  std::optional<std::string> write(const std::string& text) const;

 private:
  std::string path_;
};

}  // namespace zentrik
