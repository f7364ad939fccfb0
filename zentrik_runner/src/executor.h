// How the runner runs attempts: the executor interfaces and the outcome of one attempt.
#pragma once

#include <functional>
#include <future>
#include <optional>
#include <string>
#include <variant>

#include "arrays/ndarray.h"
#include "json/json.h"
#include "protocol/box.h"
#include "run/job.h"
#include "suite/backend.h"

namespace zentrik {

// The worker finished the attempt and sent its statistics (none when "done" had no map). The raw
// outputs that the worker kept, output name to array, travel beside the map: arrays are no JSON.
struct AttemptDone {
  std::optional<Json> stats;
  std::optional<ArrayMap> rawOutput;
};

// The worker reported that the attempt failed.
struct AttemptError {
  std::string message;
};

// The worker process died, failed or did not start, and no partial statistics had come.
struct AttemptCrashed {
  std::string reason;
};

// The worker died after it had sent partial statistics; `stats` holds the last of them.
struct AttemptCrashedAfterPartial {
  Json stats;
  std::string reason;
};

// The attempt ended on a stop request.
struct AttemptStopped {};

using AttemptResult = std::variant<AttemptDone, AttemptError, AttemptCrashed,
                                   AttemptCrashedAfterPartial, AttemptStopped>;

// Called when a box card's worker is armed; the window that every card of the box shares comes
// through the future (the box stage's barrier).
using ArmedWindow = std::function<std::shared_future<BoxWindow>()>;

// Runs ordinary attempts, one at a time; the caller closes it when it is done with it. `progress`
// gets the worker's fraction (0 to 1) of the running attempt on the caller's thread; `shouldStop`
// (true once the user has asked the run to stop) is asked often and must answer at once.
class Executor {
 public:
  virtual ~Executor() = default;
  virtual AttemptResult run(const Job& job, const ProgressCallback& progress,
                            const StopQuery& shouldStop) = 0;
  virtual void close() = 0;
};

// Runs one card's share of box attempts, one at a time.
class BoxExecutor {
 public:
  virtual ~BoxExecutor() = default;
  virtual AttemptResult runBox(const Job& job, const ArmedWindow& armed,
                               const StopQuery& shouldStop) = 0;
  virtual void close() = 0;
};

}  // namespace zentrik
