// The update panel: the outcome of an update check that needs an answer on screen (a manual
// check that found nothing newer, a refused check, an updater that did not start, or a run
// refused while the updater's window is open). The shell opens it (not dismissible by a click
// outside) when the update prompt rises; it follows the update state while open. Enter does
// nothing; Escape runs its close action.
#pragma once

#include "screens/panels/zk_panel.h"
#include "state/updates/update_state.h"

namespace zentrik {

class UpdateController;

class UpdatePanel : public ZkPanel {
  Q_OBJECT

 public:
  static constexpr int kWidth = 340;

  explicit UpdatePanel(UpdateController& updates, QWidget* parent = nullptr);

  // Dismisses the update state (reset unless the updater's window is open), then closes.
  void closeAction();

 private:
  void rebuild(const UpdateState& state);

  UpdateController& updates_;
};

}  // namespace zentrik
