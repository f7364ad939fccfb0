/*
 * Shows one message and a Close button, both chosen from the update state and rebuilt whenever
 * that state changes. Closing normally dismisses the update state and then pops the panel; while
 * an update session is running, the button only pops the panel.
 */
#include "screens/panels/update_panel.h"

#include "run/versions.h"
#include "screens/motion/watcher.h"
#include "screens/panels/panel_content.h"
#include "screens/panels/show_panel.h"
#include "screens/theme/tokens.h"
#include "screens/widgets/panel_button.h"
#include "state/updates/update_controller.h"

namespace zentrik {

namespace {

// Runs while the base class is still being constructed, so `panel` may only be stored here, not
// used; the Escape binding reaches it later.
ZkPanel::Options panelOptions(UpdatePanel* panel) {
  ZkPanel::Options options;
  // It has to be a real function: with an empty one, ZkPanel::enter() would close the panel.
  options.onEnter = [] {};  // Enter does nothing, even with a button in view
  options.onEscape = [panel] { panel->closeAction(); };
  options.maxWidth = UpdatePanel::kWidth;
  return options;
}

}  // namespace

UpdatePanel::UpdatePanel(UpdateController& updates, QWidget* parent)
    : ZkPanel(panelOptions(this), {}, parent), updates_(updates) {
  setObjectName("update-panel");
  Watcher::of(this).hold(
      updates_.state().watch([this](const UpdateState& state) { rebuild(state); }));
  // Fills the panel from the current state, without waiting for a change.
  rebuild(updates_.get());
}

void UpdatePanel::closeAction() {
  updates_.dismiss();
  closePanel(this);
}

void UpdatePanel::rebuild(const UpdateState& state) {
  QString text;
  std::function<void()> close;
  if (state.phase == UpdatePhase::session) {
    text =
        "An update is open in its own window. Finish or close it first, then run the "
        "benchmark.";
    // The updater's window stays open, and so does the session.
    close = [this] { closePanel(this); };
  } else {
    // A state without a message means there is nothing to report but the running version,
    // kAppVersion.
    text = state.message ? QString::fromStdString(*state.message)
                         : QString("Zentrik %1 is current.").arg(kAppVersion);
    close = [this] { closeAction(); };
  }
  replaceContent(*this, {{panelTitle("update-title", "UPDATE")},
                         {.gap = 14},
                         {panelText("update-text", text, zk().muted)},
                         {.gap = 20},
                         {new PanelButton("update-close", "Close", close)}});
}

}  // namespace zentrik
