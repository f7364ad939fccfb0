// Files planted in a data folder as an attacker would plant them before the product writes or
// reads there: links to a file outside the folder, which a careless writer writes through, and
// pipes, which block whoever opens them until someone opens the other end.
#pragma once

#include <sys/types.h>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "test_support.h"

namespace zentrik::testing {

class PlantedFiles {
 public:
  // The bytes and mode of the file outside the data folder that every planted link names.
  static constexpr const char* kOutsideBytes = "someone else's file, not to be touched\n";
  static constexpr mode_t kOutsideMode = 0640;

  // Makes the outside file in a folder of its own. Ignores SIGPIPE for the test program, so that
  // releasing a writer stuck on a pipe (see returnsWithin) cannot end it.
  PlantedFiles();

  const std::string& outsideFile() const { return outside_; }

  // A link at `path` to the outside file; the folders on the way are made.
  void link(const std::string& path) const;
  // A pipe (FIFO) at `path`; the folders on the way are made.
  void fifo(const std::string& path);

  // Success when the outside file still holds its bytes and its mode exactly.
  ::testing::AssertionResult outsideUntouched() const;

  // Runs `call` on a thread of its own and gives whether it returned within `bound`. A call
  // still waiting then fails the test and is released: every pipe planted so far is opened at
  // both ends and closed again until the call returns, so no test hangs on a fault.
  bool returnsWithin(std::chrono::milliseconds bound, const std::function<void()>& call) const;

 private:
  TempDir outsideDir_;
  std::string outside_;
  std::vector<std::string> fifos_;
};

// Success when `path` itself (not a link's target) is a regular file holding `bytes`.
::testing::AssertionResult isOwnFileWith(const std::string& path, const std::string& bytes);
// Success when `path` itself is a regular file, whatever it holds.
::testing::AssertionResult isOwnFile(const std::string& path);

}  // namespace zentrik::testing
