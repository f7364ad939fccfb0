// The licences of what the program links or shows: "Zentrik" and its version over one link per
// library or font, each opening its licence text as a panel of its own, and "Close".
#pragma once

#include "screens/panels/license_entries.h"
#include "screens/panels/zk_panel.h"

namespace zentrik {

class LicensesPanel : public ZkPanel {
  Q_OBJECT

 public:
  static constexpr int kWidth = 340;
  static constexpr int kListHeight = 320;

  // Lists `entries`; by default those compiled into the program.
  explicit LicensesPanel(std::vector<LicenseEntry> entries = bundledLicenses(),
                         QWidget* parent = nullptr);

  const std::vector<LicenseEntry>& entries() const { return entries_; }

 private:
  std::vector<LicenseEntry> entries_;
};

}  // namespace zentrik
