// The messages of the worker line protocol, as maps with "type" first, and their readers.
// Application to worker: job, box, go, stop, quit and describe. Worker to application: ready,
// fatal, progress, partial, armed, done, stopped, error and backends (the answer to describe).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/box.h"
#include "run/job.h"
#include "json/json.h"
#include "base/parsed.h"
#include "suite/target.h"

namespace zentrik {

enum class MessageType {
  job,
  box,
  go,
  stop,
  quit,
  describe,
  ready,
  fatal,
  progress,
  partial,
  armed,
  done,
  stopped,
  error,
  backends,
};

// The "type" text of each message type ("job", "box", …).
std::string_view messageTypeName(MessageType type);

// The type of a decoded message; none when "type" is missing, not a text or not one of the
// fifteen, and such a message is ignored by both ends.
std::optional<MessageType> messageType(const Json& message);

// --- Application to worker ---

// Run one measurement attempt: "type", the keys of Job::toJson, then "reference_path", the
// absolute path of the reference-outputs file or null when the attempt has none.
Json jobMessage(const Job& job, const std::optional<std::string>& referencePath);
// Run one card's part of a box attempt: "type" and the keys of Job::toJson; no "reference_path".
Json boxMessage(const Job& job);
// The common measurement window, sent once after the worker's "armed".
Json goMessage(const BoxWindow& window);
Json stopMessage();
Json quitMessage();
// Describe the named backends, or the registry's default ones when `backends` is none (the key is
// then left out).
Json describeMessage(const std::optional<std::vector<std::string>>& backends);

// A "job" message read by the worker: the job and its reference file.
struct JobRequest {
  Job job;
  std::optional<std::string> referencePath;
};

// The job and "reference_path" (a text, or null or absent for none) of a "job" message; a
// missing or mistyped field gives a failure that the worker answers with "error".
Parsed<JobRequest> readJobMessage(const Json& message);
// The job of a "box" message.
Parsed<Job> readBoxMessage(const Json& message);
// The window of a "go" message; both times must be integers.
Parsed<BoxWindow> readGoMessage(const Json& message);
// The "backends" of a "describe" message: a list of texts, or none when absent or null.
Parsed<std::optional<std::vector<std::string>>> readDescribeMessage(const Json& message);

// --- Worker to application ---

// One backend in the answer to "describe".
struct BackendDescription {
  std::string name;
  std::string format;  // the model format the backend loads
  bool available = false;
  // Why the backend is not available: its own reason text, "no targets", or the text of what its
  // availability test threw. Ignored when available.
  std::string reason;
  std::vector<Target> targets;     // written only when available
  Json versions = Json::object();  // written only when available

  // "name", "format", the name once more under the third key that the line protocol fixes,
  // "available", "reason" (null when available), "targets" (each Target::toJson; empty when not
  // available), "versions" (empty when not available), in this order.
  Json toJson() const;
};

// The worker's first protocol line: its measuring thread takes messages.
Json readyMessage();
// The worker cannot go on; its last line before it exits with code 70.
Json fatalMessage(const std::string& message);
// Progress of the running attempt's timed loop, 0 to 1.
Json progressMessage(double fraction);
// The running job's measurements so far.
Json partialMessage(const Json& stats);
// A box attempt is warmed up and waits for "go".
Json armedMessage();
// The attempt is finished, with its statistics.
Json doneMessage(const Json& stats);
// The attempt ended because the stop word was set.
Json stoppedMessage();
// The attempt failed; `message` is the error's class name, ": " and its text.
Json errorMessage(const std::string& message);
// The answer to "describe": the backends and the registry's notes on names it could not use.
Json backendsMessage(const std::vector<BackendDescription>& backends,
                     const std::vector<std::string>& notes);

// The "message" text of a "fatal" or "error" message; none when it is absent or not a text.
std::optional<std::string> readMessageText(const Json& message);
// The "fraction" of a "progress" message as a double; it must be a number.
Parsed<double> readProgressMessage(const Json& message);
// The "stats" map of a "partial" or "done" message; none when it is absent or not a map.
std::optional<Json> readStats(const Json& message);

}  // namespace zentrik
