#include "state/run/journal_controller.h"

#include "base/errors.h"
#include "run/journal.h"
#include "state/host/app_container.h"

namespace zentrik {

JournalController& AppContainer::journal() {
  return holder<JournalController>();
}

JournalController::JournalController(AppContainer& app) {
  try {
    JournalStore(app.appEnv().dataDir).clear();
  } catch (const FileSystemError&) {
    // Nothing reads the file; a left-over one does no harm.
  }
}

}  // namespace zentrik
