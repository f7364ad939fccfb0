/*
 * Shows the download state as a card whose rows are made anew on each notification. The
 * constructor subscribes, then fills the card once from the current state; after that the
 * notifications drive `rebuild`, which picks the rows by phase and hands them to replaceContent.
 * The buttons call the controller or close the panel and never change the rows themselves, so a
 * click on "Download" shows its effect only once a new state is reported.
 */
#include "screens/panels/download_panel.h"

#include "component_store.h"
#include "screens/motion/watcher.h"
#include "screens/panels/download_bar.h"
#include "screens/panels/panel_content.h"
#include "screens/panels/show_panel.h"
#include "screens/theme/tokens.h"
#include "screens/widgets/panel_button.h"
#include "screens/widgets/text_control.h"
#include "state/downloads/download_controller.h"

namespace zentrik {

namespace {

QString sizeText(int64_t bytes) {
  return QString::fromStdString(formatBytes(bytes));
}

ZkPanel::Options panelOptions() {
  ZkPanel::Options options;
  options.onEnter = [] {};  // Enter does nothing, even with a button in view
  options.maxWidth = DownloadPanel::kWidth;
  return options;
}

// The bar of the download: done / total, or without a value while the total is 0.
DownloadBar* progressBar(const DownloadState& state) {
  // The division is done in doubles: 30 of 120 bytes gives 0.25, where whole numbers would give 0.
  // The test on the total also keeps a zero out of the divisor.
  auto* bar = new DownloadBar(
      state.total > 0 ? std::optional(double(state.done) / double(state.total)) : std::nullopt);
  bar->setObjectName("download-progress");
  return bar;
}

}  // namespace

QString downloadOfferText(const DownloadState& state) {
  // When the state does not say what is missing, the offer falls back to plain test files with
  // both sizes 0.
  const bool nvidia = state.missing && state.missing->nvidiaMissing;
  const QString kind =
      nvidia ? "test files and the CUDA libraries for your NVIDIA GPU" : "test files";
  const int64_t download = state.missing ? state.missing->downloadBytes() : 0;
  const int64_t unpacked = state.missing ? state.missing->unpackedBytes() : 0;
  return "Zentrik needs to download its " + kind + ": " + sizeText(download) + " (" +
         sizeText(unpacked) + " on disk). Benchmarks can't run until they are here.";
}

QString downloadProgressText(const DownloadState& state) {
  return sizeText(state.done) + " of " + sizeText(state.total);
}

DownloadPanel::DownloadPanel(DownloadController& downloads, QWidget* parent)
    : ZkPanel(panelOptions(), {}, parent), downloads_(downloads) {
  setObjectName("download-panel");
  Watcher::of(this).hold(
      downloads_.state().watch([this](const DownloadState& state) { rebuild(state); }));
  // The first content comes from here, so the card does not depend on a notification to be filled.
  rebuild(downloads_.get());
}

void DownloadPanel::rebuild(const DownloadState& state) {
  const ZkTokens& t = zk();
  const auto close = [this] { closePanel(this); };
  std::vector<PanelRow> rows = {{panelTitle("download-title", "DOWNLOAD")}, {.gap = 14}};
  // A phase without a case here would leave a card with just the title and the gap under it.
  switch (state.phase) {
    case DownloadPhase::none:
      rows.push_back({panelText("download-text", "Everything is here.", t.muted)});
      rows.push_back({.gap = 20});
      rows.push_back({new PanelButton("download-close", "Close", close)});
      break;
    case DownloadPhase::needed:
    case DownloadPhase::failed:
      // A failed download shares the offer's rows, so trying again is the same "Download" button.
      // A message, when the state carries one, goes above the offer with its own gap, and without
      // one neither is added.
      if (state.message) {
        rows.push_back(
            {panelText("download-message", QString::fromStdString(*state.message), t.text)});
        rows.push_back({.gap = 8});
      }
      rows.push_back({panelText("download-text", downloadOfferText(state), t.muted)});
      rows.push_back({.gap = 20});
      rows.push_back(
          {new PanelButton("download-start", "Download", [this] { downloads_.start(); })});
      rows.push_back({.gap = 10});
      // The alignment keeps the link at its own width in the middle; rows without one are
      // stretched across the column.
      rows.push_back({new QuietLink("download-later", "Not now", close), Qt::AlignHCenter});
      break;
    case DownloadPhase::downloading:
      rows.push_back({panelText("download-text", downloadProgressText(state), t.muted)});
      rows.push_back({.gap = 10});
      rows.push_back({progressBar(state)});
      rows.push_back({.gap = 20});
      rows.push_back({new QuietLink("download-stop", "Stop, and continue later",
                                    [this] { downloads_.stop(); }),
                      Qt::AlignHCenter});
      break;
    case DownloadPhase::restart:
      rows.push_back({panelText(
          "download-text",
          "The CUDA libraries are ready. Close Zentrik and open it again to use them.", t.muted)});
      rows.push_back({.gap = 20});
      rows.push_back({new PanelButton("download-close", "Close", close)});
      break;
  }
  // The widgets above are made without a parent; adding them to the column here gives them to the
  // card.
  replaceContent(*this, rows);
}

}  // namespace zentrik
