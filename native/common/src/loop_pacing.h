// The settings of a timed loop (zk_session_timed_loop's configuration document) and what ends
// the loop and reports its progress, the same for every backend library.
#pragma once

#include <cstdint>

#include "json_value.h"
#include "zk_api.h"

namespace zk {

// The settings of a timed loop; the defaults stand for absent members and members that are not
// numbers.
struct LoopConfig {
  int32_t warmup_iters = 10;  // untimed runs first
  int32_t min_iters = 30;     // timed runs before the time condition can end the loop
  int32_t max_iters = 20000;  // timed runs that end the loop in any case
  double min_seconds = 4;     // elapsed time that, with min_iters, ends the loop
};

// The settings of a configuration document (the first member of each name counts; numbers are
// truncated toward zero for the counts). A document that is not an object gives the defaults.
LoopConfig read_loop_config(const JsonValue& document);

// Decides after each timed run whether the loop goes on, and reports its progress to the
// caller's callback in steps of at least 2%.
class LoopPacer {
 public:
  enum class Next { kGoOn, kEnd, kStop };

  // `start_ns`: the monotonic time at which the timed runs began.
  LoopPacer(const LoopConfig& config, zk_progress_fn progress, void* user, int64_t start_ns)
      : config_(config), progress_(progress), user_(user), start_ns_(start_ns) {}

  // After the `runs`-th timed run, which ended at `end_ns`: kEnd when the loop has measured
  // enough, kStop when the progress callback asked to stop, kGoOn otherwise.
  Next after(int64_t runs, int64_t end_ns);

  // The last progress report (1.0) of a loop that ended.
  void finish() const;

 private:
  LoopConfig config_;
  zk_progress_fn progress_;
  void* user_;
  int64_t start_ns_;
  double last_reported_ = 0;
};

}  // namespace zk
