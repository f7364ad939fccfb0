// The application's view of the components a run still needs and of their download: one
// immutable value, replaced whole by the download controller.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "component_store.h"

namespace zentrik {

enum class DownloadPhase {
  none,         // nothing is known to be missing
  needed,       // the plan preview found files that are not on disk
  restart,      // everything is on disk, but the new libraries load only after a restart
  downloading,  // a download is running
  failed,       // the last download ended with a message
};

// The fields a copy may change. Absent fields are kept, except `message`: a copy without one
// clears it.
struct DownloadChanges {
  std::optional<DownloadPhase> phase = std::nullopt;
  std::optional<MissingSet> missing = std::nullopt;
  std::optional<int64_t> done = std::nullopt;
  std::optional<int64_t> total = std::nullopt;
  std::optional<std::string> message = std::nullopt;
  std::optional<int> prompt = std::nullopt;
};

struct DownloadState {
  DownloadPhase phase = DownloadPhase::none;
  std::optional<MissingSet> missing = std::nullopt;   // the latest plan's set
  int64_t done = 0;                                   // bytes received so far
  int64_t total = 0;                                  // bytes to receive
  std::optional<std::string> message = std::nullopt;  // shown above the download offer
  // Every increase asks the shell to open the download panel; a reset sets it back to 0.
  int prompt = 0;

  DownloadState copyWith(const DownloadChanges& changes) const {
    DownloadState next = *this;
    if (changes.phase) next.phase = *changes.phase;
    if (changes.missing) next.missing = *changes.missing;
    if (changes.done) next.done = *changes.done;
    if (changes.total) next.total = *changes.total;
    next.message = changes.message;
    if (changes.prompt) next.prompt = *changes.prompt;
    return next;
  }
};

}  // namespace zentrik
