// The settings panel: one switch a setting, each showing the stored value (it follows the
// settings store and the sharing state, so a change shows at once) and writing the other value
// when turned (a write that fails leaves the switch as it was and says why in the window's message
// bar). In a downloading build it also offers the update setting and check and the
// removal of downloaded files, whose refusal shows in the window's message bar. Enter and Escape
// close it.
#pragma once

#include <QString>

#include <vector>

#include "screens/panels/zk_panel.h"

namespace zentrik {

class AppContainer;
class ZkSwitch;

class SettingsPanel : public ZkPanel {
  Q_OBJECT

 public:
  static constexpr int kWidth = 340;

  explicit SettingsPanel(AppContainer& app, QWidget* parent = nullptr);

  const std::vector<ZkSwitch*>& switches() const { return switches_; }

 private:
  struct Row;
  void addRow(const Row& row);
  // Sets every switch to the stored value.
  void refresh();
  // Removes the downloaded files; a refusal shows in the message bar while the panel is open.
  void removeDownloads();

  AppContainer& app_;
  std::vector<ZkSwitch*> switches_;
  std::vector<std::function<bool()>> shown_;
};

}  // namespace zentrik
