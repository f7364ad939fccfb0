// The application's side of the worker line protocol: one long-lived measuring worker process,
// started when an attempt needs it, sent one attempt at a time, watched for progress, stop
// requests, crashes and its end, and replaced at the next attempt after it died.
//
// Everything runs on the caller's thread: `run`, `runBox` and `close` block in one poll(2) loop
// over the worker's standard output, standard error and exit, whose timeout is the stop poll; the
// start wait and the kill timer are deadlines in that loop. An attempt's stop poll starts with the
// attempt, so a stop asked for while its worker is still starting starts the kill timer too.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "executor.h"

namespace zentrik {

// The executor's times. Tests may shorten them; the defaults are the product's.
struct ProcessExecutorTimes {
  // How often the stop query is asked during an attempt (at most 50 ms).
  std::chrono::milliseconds stopPoll{50};
  // While a worker starts, the longest wait for each line before it counts as not started.
  std::chrono::milliseconds startWait{60000};
  // After "stop" was sent, how long the worker has to end the attempt before it is killed.
  std::chrono::milliseconds stopKill{15000};
  // How long a worker that is let go of (closed, crashed or force-stopped) has to exit.
  std::chrono::milliseconds exitWait{5000};
  // After a crashed worker's exit, how long its standard error has to end.
  std::chrono::milliseconds stderrWait{1000};
};

// The most recent characters of a worker's standard error that a crash report can quote.
inline constexpr size_t kStderrTailChars = 65536;

class ProcessExecutor : public Executor, public BoxExecutor {
 public:
  // `command`: the worker program's path, then its arguments. `dataDir`: the application's data
  // folder, whose subfolder "worker" holds the exchange files. `closing` (may be empty; answers at
  // once on any thread): true once the program is going away; asked at every stop poll, it makes
  // the executor let its worker go as `close` does and end the attempt as stopped, so that no
  // wait of a starting or stopping worker outlasts the exit wait. Starts nothing.
  ProcessExecutor(std::vector<std::string> command, std::string dataDir,
                  ProcessExecutorTimes times = {}, StopQuery closing = {});
  // A worker still held is killed and reaped; callers close the executor first.
  ~ProcessExecutor() override;
  ProcessExecutor(const ProcessExecutor&) = delete;
  ProcessExecutor& operator=(const ProcessExecutor&) = delete;

  // One job attempt. Starts a worker when none is running (a program that cannot be started
  // throws ProcessStartError), writes the job's reference outputs to
  // <dataDir>/worker/ref_<our pid>_<n>.npz and deletes that file when the attempt ends, however it
  // ends. A malformed message field throws (TypeError) after that clean-up.
  AttemptResult run(const Job& job, const ProgressCallback& progress,
                    const StopQuery& shouldStop) override;
  // One card's share of a box attempt: "box", then on "armed" the window from `armed` as "go".
  AttemptResult runBox(const Job& job, const ArmedWindow& armed,
                       const StopQuery& shouldStop) override;
  // Sends "quit", closes the worker's input and waits for its exit, killing it when it does not
  // come in time. A later attempt starts a new worker.
  void close() override;

  // The current worker's process id, none when no worker is held.
  std::optional<int64_t> workerPid() const;

 private:
  struct Worker;
  struct Attempt;

  std::optional<AttemptResult> ensureWorker(Attempt& attempt);
  std::optional<AttemptResult> start(Attempt& attempt);
  enum class Next { line, ended, timedOut, closing };
  Next nextLine(std::string& line, std::optional<int64_t> deadlineNs, Attempt* attempt);
  void tick(Attempt& attempt);
  bool send(const Json& message);
  AttemptResult endOfOutput(Attempt& attempt, const std::optional<Json>& partial);
  AttemptResult crashed(const std::optional<Json>& partial, std::optional<std::string> why);
  AttemptResult forcedStop();
  AttemptResult letGo();
  void closeWorker(std::unique_ptr<Worker> worker);
  void takeRawOutput(AttemptDone& done);

  std::vector<std::string> command_;
  std::string dataDir_;
  ProcessExecutorTimes times_;
  StopQuery closing_;
  std::unique_ptr<Worker> worker_;
  int64_t refCount_ = 0;
};

}  // namespace zentrik
