// The reason text of a crashed attempt: a cause, given by the executor or read from the worker's
// exit code, followed by the worker's last standard-error lines with paths cut to file names.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "executor.h"
#include "json/json.h"

namespace zentrik {

// The causes that the executor gives itself, word for word.
inline constexpr char kWorkerStartTimeoutCause[] = "worker did not start within 60 s";
inline constexpr char kWorkerFailedToStartCause[] = "worker failed to start: ";
inline constexpr char kWorkerFailedCause[] = "worker failed: ";

// An exit code in words. No code: "worker lost". A code whose low 32 bits are 0x80000000 or more
// (a Windows exception status, also as a negative 32-bit number): "crashed (0x<8 hex digits>)",
// with ", <name>" before the ")" for a known status. 129 to 159, 128 plus a known signal:
// "crashed (SIGSEGV)" and the like. Anything else: "worker exited with status <code>".
std::string describeExit(std::optional<int64_t> code);

// The text of a crash: `why` when given, else describeExit(exitCode), then the last 20 non-empty
// lines of `stderrText` (split at LF, CR or both, trimmed, paths scrubbed), joined by " | ".
std::string crashText(const std::optional<std::string>& why, std::optional<int64_t> exitCode,
                      const std::string& stderrText);

// AttemptCrashedAfterPartial with `partial` when there are partial statistics, else
// AttemptCrashed, both with `text`.
AttemptResult crashResult(const std::optional<Json>& partial, std::string text);

}  // namespace zentrik
