// The download panel: what the download controller's state says, and the controls to start or
// stop the download of missing components. The shell opens it (not dismissible by a click
// outside) when the download prompt rises. It follows the state while open, so one panel shows a
// download from offer to end. Enter does nothing; Escape closes it; closing never changes the
// download state.
#pragma once

#include <QString>

#include "screens/panels/zk_panel.h"
#include "state/downloads/download_state.h"

namespace zentrik {

class DownloadController;

// "Zentrik needs to download its <kind>: <download size> (<unpacked size> on disk). Benchmarks
// can't run until they are here."
QString downloadOfferText(const DownloadState& state);

// "<done> of <total>" in formatBytes sizes.
QString downloadProgressText(const DownloadState& state);

class DownloadPanel : public ZkPanel {
  Q_OBJECT

 public:
  static constexpr int kWidth = 340;

  explicit DownloadPanel(DownloadController& downloads, QWidget* parent = nullptr);

 private:
  void rebuild(const DownloadState& state);

  DownloadController& downloads_;
};

}  // namespace zentrik
