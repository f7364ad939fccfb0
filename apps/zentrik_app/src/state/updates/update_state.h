// The application's view of an update check: one immutable value, replaced whole by the update
// controller.
#pragma once

#include <optional>
#include <string>

namespace zentrik {

enum class UpdatePhase {
  idle,      // nothing going on
  checking,  // the feed is being read
  current,   // a manual check found nothing newer
  session,   // the updater's own window is open
  failed,    // a manual check was refused or the updater did not start; the message says why
};

// The fields a copy may change. Absent fields are kept, except `message`: a copy without one
// clears it.
struct UpdateChanges {
  std::optional<UpdatePhase> phase = std::nullopt;
  std::optional<std::string> message = std::nullopt;
  std::optional<int> prompt = std::nullopt;
};

struct UpdateState {
  UpdatePhase phase = UpdatePhase::idle;
  std::optional<std::string> message = std::nullopt;  // for the update panel
  // Every increase asks the shell to open the update panel; a reset sets it back to 0.
  int prompt = 0;

  UpdateState copyWith(const UpdateChanges& changes) const {
    UpdateState next = *this;
    if (changes.phase) next.phase = *changes.phase;
    next.message = changes.message;
    if (changes.prompt) next.prompt = *changes.prompt;
    return next;
  }
};

}  // namespace zentrik
