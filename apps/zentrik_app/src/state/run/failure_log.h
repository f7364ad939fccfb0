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

  // What became of a note: the file's path when it was written, else why it was not.
  struct Written {
    std::optional<std::string> path;
    std::string failure;
  };

  // Writes "<local ISO time>  <text>" to standard error as it is and to the file: in place into
  // a regular file with no other name, else (a hard or symbolic link, anything but a regular
  // file, nothing) by replacing what is there with a new file.
  Written write(const std::string& text) const;

 private:
  std::string path_;
};

}  // namespace zentrik
