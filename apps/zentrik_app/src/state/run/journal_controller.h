// The run journal at start-up: a run is never resumed, so the journal an interrupted run of an
// older version left behind is deleted when the controller is first used (by the root shell,
// after its first frame). A file that cannot be deleted is left alone.
#pragma once

namespace zentrik {

class AppContainer;

class JournalController {
 public:
  explicit JournalController(AppContainer& app);
};

}  // namespace zentrik
